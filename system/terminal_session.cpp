#include "system/terminal_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace pixelfund {
namespace {

// The writing end of the pipe to the parent waiting in the terminal, in the
// detached copy; -1 elsewhere.
int up_fd = -1;
// The copy, in the waiting parent.
volatile sig_atomic_t waited_child = 0;

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");
std::atomic<int> stop_signals{0};

extern "C" void forward_and_end(int sig) {
  if (waited_child > 0) ::kill(static_cast<pid_t>(waited_child), SIGTERM);
  ::_exit(128 + sig);
}

extern "C" void note_stop_signal(int) { stop_signals.fetch_add(1); }

void handle(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

void to_dev_null(int target) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (fd != target) {
    ::dup2(fd, target);
    ::close(fd);
  }
}

}  // namespace

void leave_terminal_session() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    up_fd = fds[1];
    // The child of a fork is no process group leader: setsid succeeds.
    ::setsid();
    to_dev_null(STDIN_FILENO);
    return;
  }
  // The parent: in the terminal until the copy is up.
  ::close(fds[1]);
  waited_child = pid;
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) handle(sig, forward_and_end);
  char c = 0;
  ssize_t n;
  do n = ::read(fds[0], &c, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r != pid) ::_exit(1);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

void admin_copy_up() {
  if (up_fd < 0) return;
  std::fflush(nullptr);
  to_dev_null(STDOUT_FILENO);
  to_dev_null(STDERR_FILENO);
  ssize_t n;
  do n = ::write(up_fd, "1", 1);
  while (n < 0 && errno == EINTR);
  ::close(up_fd);
  up_fd = -1;
}

void watch_stop_signals() {
  static const bool installed = [] {
    handle(SIGTERM, note_stop_signal);
    handle(SIGHUP, note_stop_signal);
    return true;
  }();
  (void)installed;
}

bool take_stop_signal() { return stop_signals.exchange(0) != 0; }

}  // namespace pixelfund
