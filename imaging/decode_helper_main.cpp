// The decoding helper's own side: it confines itself (user, limits,
// descriptors, system-call filter), says hello, and answers one request
// after the other until the program closes the socket.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>


#include "imaging/decode_helper.h"
#include "imaging/decode_helper_protocol.h"
#include "media/startup.h"

#if defined(__APPLE__)
#include <sandbox.h>
#endif

#if defined(__linux__)
#include <linux/sched.h>
#include <malloc.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif


namespace pixelfund {

namespace proto = helper_protocol;

namespace {

constexpr int CH = DECODE_HELPER_FD;

// Writes to stderr, which may be gone: nothing here depends on it.
void complain(const std::string& what) {
  std::string line = "pixelfund decode helper: " + what + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

std::string errno_text(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// All n bytes through `io` (read or write on the socket), again after a
// signal; false at the end of the socket or on an error.
template <typename Io, typename Byte>
bool all_bytes(Io io, Byte* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = io(CH, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool read_full(void* buf, std::size_t n) { return all_bytes(::read, static_cast<std::uint8_t*>(buf), n); }
bool write_full(const void* buf, std::size_t n) {
  return all_bytes(::write, static_cast<const std::uint8_t*>(buf), n);
}

// Every descriptor but 0, 1, 2 and the socket is closed.
void close_other_descriptors() {
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, CH + 1, ~0U, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (long fd = CH + 1; fd < max; ++fd) ::close(static_cast<int>(fd));
}

// The program gives the helper /dev/null as standard input, output and
// error. Started another way, standard error stays when it is a pipe or a
// terminal (diagnostics), but never a regular file, which the file-size
// limit would turn into a kill.
bool settle_standard_descriptors() {
  struct stat st {};
  if (::fstat(CH, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    complain("descriptor 3 is not the socket");
    return false;
  }
  if (::fstat(2, &st) != 0 || S_ISREG(st.st_mode)) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != 2) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  // A session of its own: no controlling terminal to push input into.
  ::setsid();
  return true;
}

std::optional<HelperUser> parse_user(int argc, char** argv, bool& ok) {
  ok = true;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--user") != 0) continue;
    unsigned long uid = 0, gid = 0;
    char tail = 0;
    if (std::sscanf(argv[i + 1], "%lu:%lu%c", &uid, &gid, &tail) != 2 || uid > 0xFFFFFFFEul || gid > 0xFFFFFFFEul) {
      ok = false;
      return std::nullopt;
    }
    return HelperUser{static_cast<std::uint32_t>(uid), static_cast<std::uint32_t>(gid)};
  }
  return std::nullopt;
}

// Gives up root for `wanted`, else "nobody": groups first, then the group
// and the user ids, all three of each; then checks that root cannot come
// back. Not running as root: nothing to give up.
bool drop_privileges(std::optional<HelperUser> wanted) {
  if (::geteuid() != 0 && ::getuid() != 0) return true;
  HelperUser u;
  if (wanted) {
    u = *wanted;
  } else {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) {
      complain("no user \"nobody\"");
      return false;
    }
    u = {static_cast<std::uint32_t>(pw->pw_uid), static_cast<std::uint32_t>(pw->pw_gid)};
  }
  if (u.uid == 0 || u.gid == 0) {
    complain("will not keep user or group 0");
    return false;
  }
  const auto gid = static_cast<gid_t>(u.gid);
  const auto uid = static_cast<uid_t>(u.uid);
  if (::setgroups(1, &gid) != 0) {
    complain(errno_text("setgroups"));
    return false;
  }
#if defined(__linux__)
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    complain(errno_text("setresuid"));
    return false;
  }
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || ::getresgid(&rg, &eg, &sg) != 0 ||
      rg != gid || eg != gid || sg != gid) {
    complain("user ids did not change");
    return false;
  }
#else
  if (::setgid(gid) != 0 || ::setuid(uid) != 0) {
    complain(errno_text("setuid"));
    return false;
  }
  if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid) {
    complain("user ids did not change");
    return false;
  }
#endif
  gid_t groups[4];
  int n = ::getgroups(4, groups);
  if (n < 0 || n > 1 || (n == 1 && groups[0] != gid)) {
    complain("supplementary groups remain");
    return false;
  }
  if (::setuid(0) == 0 || ::seteuid(0) == 0) {
    complain("root came back");
    return false;
  }
  return true;
}

bool limit(int resource, rlim_t soft, rlim_t hard, const char* name) {
  rlimit r{soft, hard};
  if (::setrlimit(resource, &r) != 0) {
    complain(errno_text(name));
    return false;
  }
  return true;
}

bool set_limits(bool address_space_limit) {
  if (!(limit(RLIMIT_CORE, 0, 0, "RLIMIT_CORE") && limit(RLIMIT_FSIZE, 0, 0, "RLIMIT_FSIZE") &&
        limit(RLIMIT_NOFILE, HELPER_OPEN_FILES, HELPER_OPEN_FILES, "RLIMIT_NOFILE") &&
        limit(RLIMIT_CPU, HELPER_CPU_SECONDS, HELPER_CPU_SECONDS + 1, "RLIMIT_CPU")))
    return false;
  if (!address_space_limit) return true;
#if defined(__APPLE__)
  // macOS takes the address space limit as advice only: the program
  // watches the helper's footprint instead.
  limit(RLIMIT_AS, HELPER_ADDRESS_SPACE, HELPER_ADDRESS_SPACE, "RLIMIT_AS");
  return true;
#elif defined(PIXELFUND_SANITIZED)
  // The sanitizers reserve terabytes of shadow memory: no address space
  // limit under them.
  return true;
#else
  return limit(RLIMIT_AS, HELPER_ADDRESS_SPACE, HELPER_ADDRESS_SPACE, "RLIMIT_AS");
#endif
}

#if defined(__linux__)
// Allows what decoding needs once the libraries are loaded: its socket (and
// standard error for diagnostics), memory without execute permission,
// threads (no new processes), time, signals to itself, exit. Opening,
// inspecting or linking files fails with EACCES, terminal requests with
// ENOTTY, pipes with EMFILE, a new kind of thread creation with ENOSYS (the
// C library falls back to clone); anything else ends the helper.
bool install_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!ctx) return false;
  // A call through another ABI (int 0x80, x32) ends the whole helper too,
  // not only the thread that made it.
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
  auto rule = [&](std::uint32_t action, int nr, unsigned n = 0, const scmp_arg_cmp* args = nullptr) {
    if (nr < 0) return;  // not a call of this architecture
    if (seccomp_rule_add_array(ctx, action, nr, n, args) != 0) ok = false;
  };
  auto allow = [&](int nr) { rule(SCMP_ACT_ALLOW, nr); };

  const scmp_arg_cmp on_socket[] = {SCMP_A0(SCMP_CMP_EQ, CH)};
  rule(SCMP_ACT_ALLOW, SCMP_SYS(read), 1, on_socket);
#if defined(PIXELFUND_SANITIZED)
  // The sanitizers test whether memory can be read by writing it into a
  // pipe of their own.
  allow(SCMP_SYS(pipe));
  allow(SCMP_SYS(pipe2));
  allow(SCMP_SYS(write));
  allow(SCMP_SYS(writev));
#else
  rule(SCMP_ACT_ERRNO(EMFILE), SCMP_SYS(pipe));
  rule(SCMP_ACT_ERRNO(EMFILE), SCMP_SYS(pipe2));
  for (int fd : {1, 2, CH}) {
    const scmp_arg_cmp on_fd[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))};
    rule(SCMP_ACT_ALLOW, SCMP_SYS(write), 1, on_fd);
    rule(SCMP_ACT_ALLOW, SCMP_SYS(writev), 1, on_fd);
  }
#endif
  const scmp_arg_cmp no_exec_mmap[] = {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)};
  rule(SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, no_exec_mmap);
  rule(SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, no_exec_mmap);
  for (int nr : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk), SCMP_SYS(close),
                 SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
                 SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom), SCMP_SYS(clock_gettime),
                 SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(nanosleep),
                 SCMP_SYS(clock_nanosleep), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getuid),
                 SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getrusage),
                 SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
                 SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall), SCMP_SYS(sysinfo), SCMP_SYS(times), SCMP_SYS(exit),
                 SCMP_SYS(exit_group)})
    allow(nr);
  // Threads only: clone must carry CLONE_THREAD.
  const scmp_arg_cmp thread_only[] = {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)};
  rule(SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, thread_only);
  rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  // Thread names; signals only to itself (abort).
  const scmp_arg_cmp set_name[] = {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)};
  rule(SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, set_name);
  const scmp_arg_cmp self[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))};
  rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, self);
  for (int nr : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(stat),
                 SCMP_SYS(lstat), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access),
                 SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat),
                 SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename),
                 SCMP_SYS(renameat), SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat)})
    rule(SCMP_ACT_ERRNO(EACCES), nr);
  rule(SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl));

  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}
#endif

#if defined(__APPLE__)
// The system's sandbox profile for pure computation: no files, no network,
// no other processes. The call is deprecated but still works on current
// macOS. It compiles its profile from files, so it runs before the
// descriptor limit; where it fails, the hello says the helper is not
// confined and the program does not use it.
bool enter_sandbox() {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  char* error = nullptr;
  const bool entered = ::sandbox_init(kSBXProfilePureComputation, SANDBOX_NAMED, &error) == 0;
  if (!entered) {
    complain(std::string("sandbox_init: ") + (error ? error : "?"));
    if (error) ::sandbox_free_error(error);
  }
#pragma clang diagnostic pop
  return entered;
}
#endif

// Gives up root, enters the system's confinement and sets the limits.
// False when one of the steps that must hold failed (the helper then ends);
// `confined` tells whether the system's confinement took hold.
bool confine(std::optional<HelperUser> user, bool address_space_limit, bool& confined) {
  confined = false;
  if (!drop_privileges(user)) return false;
#if defined(__APPLE__)
  confined = enter_sandbox();
#endif
  if (!set_limits(address_space_limit)) return false;
#if defined(__linux__)
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    complain(errno_text("prctl"));
    return false;
  }
  if (!install_filter()) {
    complain("seccomp filter not installed");
    return false;
  }
  confined = true;
#endif
  return true;
}

// Decodes a small picture of each kind once, so that the loaders have done
// their lazy set-up (ImageMagick reads its configuration files) before the
// filter forbids opening files.
void warm_up() {
  Picture tiny{2, 2, 3, Bytes(2 * 2 * 3, 0x40)};
  const Bytes bmp = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                     24, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, 255, 255, 0, 0, 0, 0};
  for (const Bytes& data : {encode_jpeg(tiny), encode_png(tiny), bmp}) {
    try {
      decode_preview_here(data, {8, 8});
    } catch (const std::exception&) {
    }
  }
}

// The error's kind as the reply carries it: letters, digits, "_" only.
std::string clean_kind(std::string kind) {
  std::string out;
  for (char c : kind)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  if (out.empty()) out = "unknown";
  return out.substr(0, HELPER_MAX_KIND);
}

std::uint64_t cpu_micros() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

bool send_failure(const std::string& kind_raw, const std::string& message_raw) {
  std::string kind = clean_kind(kind_raw);
  std::string message = message_raw.substr(0, HELPER_MAX_MESSAGE);
  proto::Reply r;
  r.status = proto::FAILED;
  r.cpu_micros = cpu_micros();
  r.kind_size = static_cast<std::uint32_t>(kind.size());
  r.message_size = static_cast<std::uint32_t>(message.size());
  return write_full(&r, sizeof r) && write_full(kind.data(), kind.size()) && write_full(message.data(), message.size());
}

// One request: its bytes in, the reply out. False when the socket is gone
// or the request breaks the protocol (the helper then ends).
bool serve_one(const HelperHook& hook) {
  proto::Request req;
  if (!read_full(&req, sizeof req)) return false;
  constexpr auto max_box = static_cast<std::uint32_t>(HELPER_MAX_BOX);
  if (req.magic != proto::REQUEST_MAGIC || req.box_width < 1 || req.box_width > max_box || req.box_height < 1 ||
      req.box_height > max_box || req.size > static_cast<std::uint64_t>(HELPER_MAX_REQUEST)) {
    complain("request breaks the protocol");
    return false;
  }
  PreviewPicture pic;
  proto::Reply r;
  try {
    // Not cleared first: every byte is read into it.
    const auto size = static_cast<std::size_t>(req.size);
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    if (!read_full(bytes.get(), size)) return false;
    const ByteView data(bytes.get(), size);
    if (hook) hook(CH, data);
    pic = decode_preview_here(data, {static_cast<int>(req.box_width), static_cast<int>(req.box_height)});
    r.status = proto::PICTURE;
  } catch (const HelperReplied&) {
    return true;
  } catch (const PictureTooLarge&) {
    r.status = proto::TOO_LARGE;
  } catch (const std::exception& e) {
    return send_failure(error_kind(e), e.what());
  } catch (...) {
    return send_failure(current_error_kind(), "");
  }
  r.cpu_micros = cpu_micros();
  if (r.status == proto::PICTURE) {
    r.width = pic.width;
    r.height = pic.height;
    r.pic_width = pic.picture.width;
    r.pic_height = pic.picture.height;
    r.channels = pic.picture.channels;
    r.pixel_bytes = pic.picture.pixels.size();
  }
  return write_full(&r, sizeof r) && write_full(pic.picture.pixels.data(), pic.picture.pixels.size());
}

}  // namespace

int decode_helper_main(int argc, char** argv, const HelperHook& hook, bool address_space_limit) {
  close_other_descriptors();
  if (!settle_standard_descriptors()) return HELPER_EXIT_USAGE;
  bool user_ok = true;
  std::optional<HelperUser> user = parse_user(argc, argv, user_ok);
  if (!user_ok) {
    complain("bad --user");
    return HELPER_EXIT_USAGE;
  }
#if defined(__GLIBC__)
  // One heap for all threads, and thread stacks of 2 MiB in place of 8:
  // less of the address space limit reserved and never used.
  ::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, std::size_t{2} << 20);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
#endif
  // ImageMagick and its OpenMP: one thread, pixel cache never on disk.
  ::setenv("OMP_NUM_THREADS", "1", 1);
  ::setenv("MAGICK_THREAD_LIMIT", "1", 1);
  ::setenv("MAGICK_DISK_LIMIT", "0", 1);

  proto::Hello hello;
  try {
    init_decoding();
    if (heif_loader_available()) hello.flags |= proto::HELLO_HEIF;
    warm_up();
  } catch (const std::exception& e) {
    complain(std::string("libvips: ") + e.what());
    return HELPER_EXIT_LIBRARY;
  }
  bool confined = false;
  if (!confine(user, address_space_limit, confined)) return HELPER_EXIT_CONFINE;
  if (confined) hello.flags |= proto::HELLO_CONFINED;
  if (!write_full(&hello, sizeof hello)) return HELPER_EXIT_SOCKET;
  while (serve_one(hook)) {
  }
  return 0;
}

}  // namespace pixelfund
