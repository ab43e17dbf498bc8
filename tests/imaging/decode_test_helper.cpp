// The decoding helper as the tests start it: the program's helper mode
// (decode_helper_main, confinement included) with a hook that reacts to
// requests beginning with "PIXELFUND-TEST:" — it crashes, hangs, makes a
// system call its filter forbids, grows its memory, sends a reply that
// breaks the protocol, or tries to create a file and reports what
// happened. The shipped program installs no hook. With
// "--test-no-address-limit" after the helper switch it runs without its
// address space limit (as on macOS, where that limit is advice only); with
// "--test-unconfined-hello" it only says hello without being confined.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/decode_helper.h"
#include "imaging/decode_helper_protocol.h"

namespace {

namespace proto = pixelfund::helper_protocol;

[[noreturn]] void hang() {
  for (;;) {
    timespec t{1, 0};
    ::nanosleep(&t, nullptr);
  }
}

void send(int channel, const void* p, std::size_t n) {
  ssize_t ignored = ::write(channel, p, n);
  (void)ignored;
}

// A reply as the tests want it, with `tail` behind its head; the helper
// then waits for the next request as after any reply.
[[noreturn]] void reply(int channel, const proto::Reply& r, const std::string& tail = {}) {
  send(channel, &r, sizeof r);
  if (!tail.empty()) send(channel, tail.data(), tail.size());
  throw pixelfund::HelperReplied{};
}

proto::Reply picture_reply(int w, int h, int channels) {
  proto::Reply r;
  r.status = proto::PICTURE;
  r.width = r.height = 100;
  r.pic_width = w;
  r.pic_height = h;
  r.channels = channels;
  r.pixel_bytes = static_cast<std::uint64_t>(w) * h * channels;
  return r;
}

proto::Reply failure_reply(std::size_t kind, std::size_t message) {
  proto::Reply r;
  r.status = proto::FAILED;
  r.kind_size = static_cast<std::uint32_t>(kind);
  r.message_size = static_cast<std::uint32_t>(message);
  return r;
}

// The replies that break the protocol, by name.
void malformed_reply(int channel, const std::string& what) {
  if (what == "pixels-short") {
    proto::Reply r = picture_reply(10, 10, 3);
    r.pixel_bytes -= 1;  // one byte less than 10 × 10 × 3, and sent
    reply(channel, r, std::string(299, 'p'));
  } else if (what == "pixels-long") {
    proto::Reply r = picture_reply(10, 10, 3);
    r.pixel_bytes += 1;  // one byte more, of which only 300 come
    reply(channel, r, std::string(300, 'p'));
  } else if (what == "pixels-tall") {
    // Narrower than the box asked for (360 × 220) but higher.
    reply(channel, picture_reply(10, 300, 3), std::string(10 * 300 * 3, 'p'));
  } else if (what == "pixels-huge") {
    // 100000 × 100000 × 3 bytes claimed for a picture beyond the box.
    reply(channel, picture_reply(100000, 100000, 3));
  } else if (what == "kind-long") {
    std::string kind(pixelfund::HELPER_MAX_KIND + 1, 'K');
    reply(channel, failure_reply(kind.size(), 2), kind + "ab");
  } else if (what == "message-long") {
    std::string message(pixelfund::HELPER_MAX_MESSAGE + 1, 'm');
    reply(channel, failure_reply(11, message.size()), "DecodeError" + message);
  } else if (what == "message-huge") {
    reply(channel, failure_reply(11, 0xFFFFFFFFu), "DecodeError");
  } else if (what == "kind-escape") {
    std::string kind = "\x1b[2J\x1b]0;owned\x07";
    reply(channel, failure_reply(kind.size(), 2), kind + "ab");
  } else if (what == "kind-empty") {
    reply(channel, failure_reply(0, 2), "ab");
  } else if (what == "status") {
    proto::Reply r = picture_reply(10, 10, 3);
    r.status = 7;
    reply(channel, r, std::string(300, 'p'));
  } else if (what == "magic") {
    proto::Reply r = picture_reply(10, 10, 3);
    r.magic = 0x12345678;
    reply(channel, r, std::string(300, 'p'));
  }
}

// System calls the filter forbids, by name; each returns only when the
// call went through (the hook then says so in its reply).
std::string forbidden_call(const std::string& what) {
  if (what == "fork") {
    pid_t child = ::fork();
    if (child == 0) {
      timespec t{3, 0};
      ::nanosleep(&t, nullptr);
      std::_Exit(0);
    }
    return child > 0 ? "forked" : std::string("fork refused: ") + std::strerror(errno);
  }
#if defined(__linux__)
  if (what == "clone-process") {
    // A new process through clone itself, without CLONE_THREAD.
    long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (child == 0) std::_Exit(0);
    return child > 0 ? "cloned" : std::string("clone refused: ") + std::strerror(errno);
  }
#endif
  if (what == "mmap-exec") {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p != MAP_FAILED ? "mapped" : std::string("mmap refused: ") + std::strerror(errno);
  }
  if (what == "mprotect-exec") {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return "no page";
    return ::mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0 ? "made executable"
                                                          : std::string("mprotect refused: ") + std::strerror(errno);
  }
#if defined(__x86_64__) && defined(__linux__)
  if (what == "int80") {
    long r = 0;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(20L) : "memory");  // getpid of i386
    return "int 0x80 returned " + std::to_string(r);
  }
  if (what == "x32") {
    long r = 0;
    __asm__ volatile("syscall" : "=a"(r) : "a"(0x40000000L | 39L) : "rcx", "r11", "memory");  // getpid of x32
    return "x32 call returned " + std::to_string(r);
  }
#endif
  return "";
}

void hook(int channel, pixelfund::ByteView data) {
  const std::string prefix = "PIXELFUND-TEST:";
  std::string text(reinterpret_cast<const char*>(data.data()), std::min(data.size(), std::size_t{512}));
  if (text.rfind(prefix, 0) != 0) return;
  std::string what = text.substr(prefix.size());
  if (what == "crash") {
    ::raise(SIGSEGV);
  } else if (what == "hang") {
    hang();
  } else if (what == "bad-reply") {
    proto::Reply r = picture_reply(100000, 100000, 3);
    send(channel, &r, sizeof r);
    std::_Exit(0);
  } else if (what.rfind("reply:", 0) == 0) {
    malformed_reply(channel, what.substr(6));
  } else if (what.rfind("call:", 0) == 0) {
    throw pixelfund::DecodeError(forbidden_call(what.substr(5)));
  } else if (what.rfind("cpu:", 0) == 0) {
    // A good reply that says the helper has used this many microseconds.
    proto::Reply r = picture_reply(1, 1, 3);
    r.cpu_micros = std::strtoull(what.c_str() + 4, nullptr, 10);
    reply(channel, r, "abc");
  } else if (what.rfind("grow:", 0) == 0) {
    // Holds this many MiB, touched, and waits.
    const std::size_t mib = std::strtoul(what.c_str() + 5, nullptr, 10);
    static std::vector<char> held;
    held.assign(mib << 20, 1);
    hang();
  } else if (what.rfind("hold:", 0) == 0) {
    // Holds this many MiB, touched, and answers: the helper is then idle
    // above its footprint.
    const std::size_t mib = std::strtoul(what.c_str() + 5, nullptr, 10);
    static std::vector<char> held;
    held.assign(mib << 20, 1);
    reply(channel, picture_reply(1, 1, 3), "abc");
  } else if (what.rfind("open-write:", 0) == 0) {
    std::string path = what.substr(11);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = errno;
    throw pixelfund::DecodeError(fd >= 0 ? std::string("opened") : std::string("refused: ") + std::strerror(err));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], pixelfund::DECODE_HELPER_SWITCH) != 0) return 2;
  bool address_space_limit = true;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--test-no-address-limit") == 0) address_space_limit = false;
    if (std::strcmp(argv[i], "--test-unconfined-hello") == 0) {
      // A helper whose confinement did not take hold: it says so in its
      // hello and waits.
      proto::Hello hello;
      send(pixelfund::DECODE_HELPER_FD, &hello, sizeof hello);
      hang();
    }
  }
  std::_Exit(pixelfund::decode_helper_main(argc, argv, hook, address_space_limit));
}
