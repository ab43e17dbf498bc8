// Every test program with window tests runs on a private X server: a global
// test environment starts Xvfb (which picks a free display number itself, so parallel test
// runs never collide) before the first test and stops it after the last.
// Listing the tests starts nothing. With PIXELFUND_UI_USE_DISPLAY=1 the
// tests use the display of the environment instead, and so they do on
// macOS, where Tk draws with Aqua.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/programs.h"


namespace {

class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* use = std::getenv("PIXELFUND_UI_USE_DISPLAY");
    if (use && std::string(use) == "1") return;
#ifdef __APPLE__
    return;
#endif
    int fds[2];
    ASSERT_TRUE(pixelfund::testing::cloexec_pipe(fds));
    pid_t parent = getpid();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
#ifdef __linux__
      // The server goes when the test program goes, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
      if (getppid() != parent) _exit(127);
      int fd = dup(fds[1]);  // without close-on-exec
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      std::string fdtext = std::to_string(fd);
      execlp("Xvfb", "Xvfb", "-displayfd", fdtext.c_str(), "-screen", "0", "1600x1000x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    struct pollfd p {fds[0], POLLIN, 0};
    for (;;) {
      int r = poll(&p, 1, 20000);
      if (r <= 0) break;
      char c;
      ssize_t n = read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start (is it installed?)";
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

const auto* const x_server = ::testing::AddGlobalTestEnvironment(new XServer);

}  // namespace

// Under LeakSanitizer: the font cache that Tk's font rendering fills through
// fontconfig is held until the process ends and never freed; nothing else
// is excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
