// The program's side of the decoding helper: starting it, one request at a
// time over the socket pair with a time-out, and telling how it failed.
#include "imaging/decode_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "imaging/decode_helper_protocol.h"
#include "media/startup.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/resource.h>
#endif

extern char** environ;

namespace pixelfund {

namespace proto = helper_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Why an exchange with the helper ended early.
struct Timeout {};
struct Cancelled {};
struct Ended {};  // end of the socket or a socket error: the helper is gone
struct BrokenReply {
  std::string what;
};

constexpr std::chrono::milliseconds CANCEL_POLL{50};
// How often the footprint of a running helper is read.
constexpr std::chrono::milliseconds FOOTPRINT_SAMPLE{50};

// Set in every helper's environment. A process that has it never starts a
// helper itself: an executable without the helper mode, started as one,
// cannot start helpers in turn.
constexpr const char* HELPER_MARK = "PIXELFUND_DECODE_HELPER=1";

std::vector<char*> helper_environment(std::string& mark) {
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PIXELFUND_DECODE_HELPER=", 24) != 0) env.push_back(*e);
  mark = HELPER_MARK;
  env.push_back(mark.data());
  env.push_back(nullptr);
  return env;
}

// One exchange with a helper: its socket, the deadline, the cancel token.
struct Exchange {
  int fd = -1;
  Clock::time_point deadline;
  const DecodeCancel* cancel = nullptr;
};

// Waits until the socket is ready for `events`, in slices short enough to
// notice a cancel. Throws Timeout at the deadline.
void wait_ready(const Exchange& x, short events) {
  for (;;) {
    if (x.cancel && x.cancel->cancelled()) throw Cancelled{};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(x.deadline - Clock::now());
    if (left.count() <= 0) throw Timeout{};
    pollfd p{x.fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, CANCEL_POLL).count()) + 1);
    if (r < 0 && errno != EINTR) throw Ended{};
    if (r > 0) {
      if (p.revents & events) return;
      throw Ended{};  // POLLHUP / POLLERR without data
    }
  }
}

void send_all(const Exchange& x, const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    wait_ready(x, POLLOUT);
#ifdef MSG_NOSIGNAL
    ssize_t k = ::send(x.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
#else
    ssize_t k = ::send(x.fd, p, n, MSG_DONTWAIT);  // SO_NOSIGPIPE is set on the socket
#endif
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw Ended{};
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

void recv_all(const Exchange& x, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    wait_ready(x, POLLIN);
    ssize_t k = ::recv(x.fd, p, n, MSG_DONTWAIT);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw Ended{};
    }
    if (k == 0) throw Ended{};
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

bool valid_kind(const std::string& kind) {
  if (kind.empty() || kind.size() > HELPER_MAX_KIND) return false;
  for (char c : kind)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The kind of a helper that ended by itself with wait status `status`.
std::string end_kind(int status) {
  if (WIFSIGNALED(status)) {
    switch (WTERMSIG(status)) {
      case SIGXCPU:
      case SIGXFSZ:
      case SIGSYS:
        return "DecoderLimit";
      default:
        return "DecoderCrash";
    }
  }
  return "DecoderCrash";
}

std::string end_text(int status) {
  if (WIFSIGNALED(status)) return std::string("Hilfsprozess beendet durch Signal ") + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) {
    std::string text = "Hilfsprozess beendet mit Status " + std::to_string(WEXITSTATUS(status));
    switch (WEXITSTATUS(status)) {
      case HELPER_EXIT_USAGE:
        return text + " (Aufruf oder Deskriptoren ungültig)";
      case HELPER_EXIT_LIBRARY:
        return text + " (libvips startet im Hilfsprozess nicht)";
      case HELPER_EXIT_CONFINE:
        return text + " (Benutzerwechsel, Grenzen oder Systemaufruf-Filter nicht möglich)";
      case HELPER_EXIT_SOCKET:
        return text + " (Verbindung vor dem Start getrennt)";
      default:
        return text;
    }
  }
  return "Hilfsprozess beendet";
}

std::string mib_text(std::int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

#if defined(__APPLE__)

std::optional<std::int64_t> process_footprint(pid_t pid) {
  rusage_info_v4 info{};
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&info)) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.ri_phys_footprint);
}

#elif defined(__linux__)

std::optional<std::int64_t> process_footprint(pid_t pid) {
  // statm: sizes in pages, the resident set second.
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return std::nullopt;
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

#else

std::optional<std::int64_t> process_footprint(pid_t) { return std::nullopt; }

#endif

// A running helper. Its footprint is read on a timer of its own for as long
// as it runs, idle or busy (macOS takes the address space limit as advice
// only): above the limit the watch ends it, and the exchange under way
// then fails as a limit.
struct DecodeHelper::Process {
  pid_t pid = -1;
  int fd = -1;
  bool heif = false;
  std::optional<HelperUser> user;

  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_quit = false;
  std::atomic<std::int64_t> over_footprint{0};  // what it held when ended
  std::thread watch;

  void watch_footprint(const std::atomic<std::int64_t>& limit) {
    std::unique_lock<std::mutex> lock(watch_mu);
    while (!watch_cv.wait_for(lock, FOOTPRINT_SAMPLE, [&] { return watch_quit; })) {
      const std::int64_t allowed = limit.load();
      if (allowed <= 0) continue;
      std::optional<std::int64_t> held = process_footprint(pid);
      if (held && *held > allowed) {
        over_footprint = *held;
        ::kill(pid, SIGKILL);  // not collected yet: the pid is still this helper's
        return;
      }
    }
  }

  // Before the helper is collected, so that the watch never signals a
  // process id the system has given to another process.
  void end_watch() {
    if (!watch.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(watch_mu);
      watch_quit = true;
    }
    watch_cv.notify_all();
    watch.join();
  }
};

DecodeHelper::DecodeHelper(HelperLaunch launch) : launch_(std::move(launch)) {}

DecodeHelper::~DecodeHelper() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_locked();
}

void DecodeHelper::set_timeout(std::chrono::milliseconds t) { timeout_ms_ = t.count(); }

void DecodeHelper::set_footprint_limit(std::int64_t bytes) { footprint_limit_ = bytes; }

std::optional<pid_t> DecodeHelper::pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!proc_) return std::nullopt;
  return proc_->pid;
}

void DecodeHelper::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_locked();
}

// Ends the helper and collects it. With `status`, a helper that is ending by
// itself (its socket closed) gets a moment to do so, so that its own wait
// status tells why; otherwise it is killed at once.
void DecodeHelper::stop_locked(int* status) {
  if (!proc_) return;
  proc_->end_watch();
  ::close(proc_->fd);
  int st = 0;
  pid_t got = 0;
  if (status) {
    for (int i = 0; i < 40 && got == 0; ++i) {
      got = ::waitpid(proc_->pid, &st, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (got <= 0) {
    ::kill(proc_->pid, SIGKILL);
    while (::waitpid(proc_->pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (status) *status = st;
  proc_.reset();
}

void DecodeHelper::start() {
  std::lock_guard<std::mutex> lock(mu_);
  start_locked();
}

bool DecodeHelper::heif() {
  std::lock_guard<std::mutex> lock(mu_);
  start_locked();
  return proc_->heif;
}

void DecodeHelper::start_locked() {
  std::optional<HelperUser> user = launch_.user ? launch_.user() : std::nullopt;
  if (proc_) {
    // A helper that ended (or wrote anything) while idle is replaced.
    pollfd p{proc_->fd, POLLIN, 0};
    bool idle_ok = ::poll(&p, 1, 0) == 0;
    if (idle_ok && proc_->user == user) return;
    stop_locked();
  }

  if (const char* mark = std::getenv("PIXELFUND_DECODE_HELPER"); mark && *mark)
    throw DecoderFailure("DecoderStart", "ein Hilfsprozess startet keinen weiteren");
  int sv[2];
#if !defined(__APPLE__)
  const int made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
#else
  const int made = ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  if (made == 0) {
    ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(sv[1], F_SETFD, FD_CLOEXEC);
  }
#endif
  if (made != 0) throw DecoderFailure("DecoderStart", std::string("socketpair: ") + std::strerror(errno));
  // The helper's end must not already be its target descriptor (dup2 onto
  // itself would keep close-on-exec).
  if (sv[1] == DECODE_HELPER_FD) {
    int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, DECODE_HELPER_FD + 1);
    ::close(sv[1]);
    sv[1] = moved;
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(sv[0], SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  // A find's bytes go over in a few large sends rather than in many of the
  // default size (the system caps the size at its own maximum).
  int buffer = 4 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

  std::vector<std::string> args{launch_.executable};
  args.insert(args.end(), launch_.args.begin(), launch_.args.end());
  if (user) {
    args.push_back("--user");
    args.push_back(std::to_string(user->uid) + ":" + std::to_string(user->gid));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Nothing the helper writes reaches the program's terminal (a subverted
  // decoder could send escape sequences to it).
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], DECODE_HELPER_FD);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Nothing but the descriptors named here reaches the helper.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, DECODE_HELPER_FD + 1);
#endif
  posix_spawnattr_setflags(&attr, flags);
  std::string mark;
  std::vector<char*> env = helper_environment(mark);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, launch_.executable.c_str(), &fa, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    throw DecoderFailure("DecoderStart", launch_.executable + ": " + std::strerror(rc));
  }
  proc_ = std::make_unique<Process>();
  proc_->pid = pid;
  proc_->fd = sv[0];
  proc_->user = user;
  Process* running = proc_.get();
  proc_->watch = std::thread([running, this] { running->watch_footprint(footprint_limit_); });

  proto::Hello hello;
  try {
    recv_all(Exchange{proc_->fd, Clock::now() + HELPER_START_TIMEOUT, nullptr}, &hello, sizeof hello);
  } catch (...) {
    int st = 0;
    stop_locked(&st);
    throw DecoderFailure("DecoderStart", "Hilfsprozess meldet sich nicht: " + end_text(st));
  }
  if (hello.magic != proto::HELLO_MAGIC || hello.version != proto::VERSION) {
    stop_locked();
    throw DecoderFailure("DecoderStart", "Hilfsprozess spricht ein anderes Protokoll");
  }
  if ((hello.flags & proto::HELLO_CONFINED) == 0) {
    stop_locked();
    throw DecoderFailure("DecoderStart", "Hilfsprozess läuft ohne Abschirmung (Sandbox nicht aktiv)");
  }
  proc_->heif = (hello.flags & proto::HELLO_HEIF) != 0;
}

PreviewPicture DecodeHelper::decode(ByteView data, PreviewBox box, const DecodeCancel* cancel) {
  if (static_cast<std::int64_t>(data.size()) > HELPER_MAX_REQUEST)
    throw PictureTooLarge("Bilddaten über der Grenze des Hilfsprozesses");
  box = {std::clamp(box.width, 1, HELPER_MAX_BOX), std::clamp(box.height, 1, HELPER_MAX_BOX)};
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel && cancel->cancelled()) throw DecodeCancelled("abgebrochen");
  start_locked();

  const Exchange x{proc_->fd, Clock::now() + std::chrono::milliseconds(timeout_ms_.load()), cancel};
  proto::Reply reply;
  std::string kind, message;
  PreviewPicture out;
  try {
    proto::Request req;
    req.box_width = static_cast<std::uint32_t>(box.width);
    req.box_height = static_cast<std::uint32_t>(box.height);
    req.size = data.size();
    send_all(x, &req, sizeof req);
    send_all(x, data.data(), data.size());
    recv_all(x, &reply, sizeof reply);
    if (reply.magic != proto::REPLY_MAGIC) throw BrokenReply{"Kennung"};
    switch (reply.status) {
      case proto::PICTURE: {
        const std::int64_t w = reply.pic_width, h = reply.pic_height, ch = reply.channels;
        if (w < 1 || w > box.width || h < 1 || h > box.height || (ch != 3 && ch != 4) || reply.width < 1 ||
            reply.height < 1 || reply.pixel_bytes != static_cast<std::uint64_t>(w * h * ch))
          throw BrokenReply{"Bildgröße"};
        out.width = reply.width;
        out.height = reply.height;
        out.picture.width = static_cast<int>(w);
        out.picture.height = static_cast<int>(h);
        out.picture.channels = static_cast<int>(ch);
        out.picture.pixels.resize(reply.pixel_bytes);
        recv_all(x, out.picture.pixels.data(), out.picture.pixels.size());
        break;
      }
      case proto::TOO_LARGE:
        break;
      case proto::FAILED:
        if (reply.kind_size > HELPER_MAX_KIND || reply.message_size > HELPER_MAX_MESSAGE)
          throw BrokenReply{"Fehlertext"};
        kind.resize(reply.kind_size);
        message.resize(reply.message_size);
        recv_all(x, kind.data(), kind.size());
        recv_all(x, message.data(), message.size());
        if (!valid_kind(kind)) throw BrokenReply{"Fehlerart"};
        break;
      default:
        throw BrokenReply{"Status"};
    }
  } catch (const Timeout&) {
    stop_locked();
    throw DecoderFailure("DecoderTimeout", "keine Antwort in " + std::to_string(timeout_ms_.load()) + " ms");
  } catch (const Cancelled&) {
    stop_locked();
    throw DecodeCancelled("abgebrochen");
  } catch (const Ended&) {
    const std::int64_t held = proc_->over_footprint.load();
    int st = 0;
    stop_locked(&st);
    if (held > 0)
      throw DecoderFailure("DecoderLimit", "Hilfsprozess hielt " + mib_text(held) + " Speicher, erlaubt sind " +
                                               mib_text(footprint_limit_.load()));
    throw DecoderFailure(end_kind(st), end_text(st));
  } catch (const BrokenReply& b) {
    stop_locked();
    throw DecoderFailure("DecoderProtocol", "ungültige Antwort des Hilfsprozesses (" + b.what + ")");
  }

  // A helper that has used up half its CPU seconds makes way for a new one.
  if (reply.cpu_micros > static_cast<std::uint64_t>(HELPER_CPU_SECONDS) * 500000u) stop_locked();
  if (reply.status == proto::TOO_LARGE) throw PictureTooLarge("zu groß für die Vorschau");
  if (reply.status == proto::FAILED) throw DecoderFailure(kind, message);
  return out;
}

namespace {

std::mutex g_helper_mu;
std::shared_ptr<DecodeHelper> g_helper;

}  // namespace

void use_decode_helper(std::shared_ptr<DecodeHelper> helper) {
  std::lock_guard<std::mutex> lock(g_helper_mu);
  g_helper = std::move(helper);
}

std::shared_ptr<DecodeHelper> decode_helper() {
  std::lock_guard<std::mutex> lock(g_helper_mu);
  return g_helper;
}

PreviewPicture decode_preview(ByteView data, PreviewBox box, const DecodeCancel* cancel) {
  if (std::shared_ptr<DecodeHelper> helper = decode_helper()) return helper->decode(data, box, cancel);
  if (cancel && cancel->cancelled()) throw DecodeCancelled("abgebrochen");
  return decode_preview_here(data, box);
}

void verify_decode_helper(DecodeHelper& helper) {
  PreviewPicture back;
  try {
    Picture probe{8, 8, 3, Bytes(8 * 8 * 3, 0x80)};
    back = helper.decode(encode_png(probe), {8, 8});
  } catch (const DecoderFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw DecoderFailure(error_kind(e), e.what());
  }
  if (back.width != 8 || back.height != 8 || back.picture.width != 8)
    throw DecoderFailure("DecoderProtocol", "Probebild kam verändert zurück");
}

bool check_decode_helper(DecodeHelper& helper) {
  try {
    verify_decode_helper(helper);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace pixelfund
