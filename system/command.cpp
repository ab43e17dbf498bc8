#include "system/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pixelfund {

namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& rd, Fd& wr) {
  int p[2];
#ifdef __APPLE__
  if (::pipe(p) != 0) return false;
  for (int fd : p) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
#endif
  rd.reset(p[0]);
  wr.reset(p[1]);
  return true;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string errno_text(int err) { return std::strerror(err); }

std::string seconds_text(std::chrono::milliseconds t) {
  auto ms = t.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Environment of the child: the current one with `extra` entries added or
// replacing those of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// Reaps a child that did not die soon after SIGKILL (stuck in the kernel)
// without blocking the caller.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

enum class Wait { reaped, running, lost };

// Waits for pid until deadline: reaped (status in *st), still running at the
// deadline, or lost (no longer our child to wait for, errno in *err).
Wait wait_until(pid_t pid, int* st, Clock::time_point deadline, int* err) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    pid_t r = ::waitpid(pid, st, WNOHANG);
    if (r == pid) return Wait::reaped;
    if (r < 0 && errno != EINTR) {
      *err = errno;
      return Wait::lost;
    }
    if (Clock::now() >= deadline) return Wait::running;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

// Whether pid is still our child, running or ended but not yet reaped; it is
// left unreaped, so its process id cannot pass to another process meanwhile.
// False with errno in *err when it cannot be waited for.
bool still_ours(pid_t pid, int* err) {
  siginfo_t info;
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return true;
    if (errno != EINTR) {
      *err = errno;
      return false;
    }
  }
}

// Writes to a pipe without the process receiving SIGPIPE when the reader
// has gone: the signal is blocked for this thread and a pending one taken.
ssize_t write_no_sigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE) {
#ifdef __APPLE__
    int sig;
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) sigwait(&pipe_set, &sig);
#else
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
#endif
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// An unnamed file for a command's error output: created in the temporary
// folder and removed from it at once; -1 on failure.
int unnamed_file() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pixelfund-cmd-XXXXXX";
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return -1;
  ::unlink(templ.c_str());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Up to `max` bytes of an unnamed file from its start.
std::string read_back(int fd, size_t max) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  char buf[65536];
  while (out.size() < max) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Runs a started command in detached mode: waits up to `wait` for its end;
// a command still running then is left to run and reaped in the background.
CommandResult finish_detached(pid_t pid, const std::string& prog, int err_fd,
                              Clock::time_point until, size_t max_output) {
  CommandResult res;
  int st = 0;
  int wait_err = 0;
  Wait w = wait_until(pid, &st, until, &wait_err);
  if (w == Wait::lost) {
    res.error = prog + " konnte nicht abgewartet werden: " + errno_text(wait_err);
    return res;
  }
  if (w == Wait::running) {
    res.detached = true;
    reap_later(pid);
    return res;
  }
  res.ran = true;
  res.err = read_back(err_fd, max_output);
  if (WIFEXITED(st)) {
    res.exit_status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res.term_signal = WTERMSIG(st);
  }
  return res;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> which(const std::string& name, const std::string& path_list) {
  std::size_t i = 0;
  while (i <= path_list.size()) {
    std::size_t j = path_list.find(':', i);
    if (j == std::string::npos) j = path_list.size();
    std::string dir = path_list.substr(i, j - i);
    i = j + 1;
    // Only absolute folders: an empty or relative entry would mean the
    // working folder, where anybody may have put a program of that name.
    if (dir.empty() || dir[0] != '/') continue;
    std::string cand = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (is_executable_file(cand)) return cand;
  }
  return std::nullopt;
}

std::string trim_space(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string command_failure_text(const CommandResult& r) {
  if (!r.ran) return r.error;
  std::string t = trim_space(r.err);
  if (!t.empty()) return t;
  t = trim_space(r.out);
  if (!t.empty()) return t;
  if (r.term_signal != 0) return "Signal " + std::to_string(r.term_signal);
  return "Exit status " + std::to_string(r.exit_status);
}

CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) {
  CommandOptions o;
  o.timeout = timeout;
  return run_command(argv, o);
}

CommandResult run_command(const std::vector<std::string>& argv,
                          const CommandOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_command: empty argument vector");
  CommandResult res;
  const std::string& prog = argv[0];
  const auto deadline = Clock::now() + options.timeout;

  std::string file = prog;
  if (prog.find('/') == std::string::npos) {
    std::optional<std::string> found = which(prog, options.search_path);
    if (!found) {
      res.not_found = true;
      res.error = prog + " konnte nicht gestartet werden: " + errno_text(ENOENT);
      return res;
    }
    file = *found;
  }

  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  const bool detach = options.detach_after.has_value();
  if (detach) {
    // Output to /dev/null and a file of its own (see detach_after).
    out_w.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    err_w.reset(unnamed_file());
    if (out_w.get() < 0 || err_w.get() < 0) {
      res.error = prog + " konnte nicht gestartet werden: " + errno_text(errno);
      return res;
    }
  } else if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    res.error = prog + " konnte nicht gestartet werden: " + errno_text(errno);
    return res;
  }
  if (options.input) {
    if (!make_pipe(in_r, in_w)) {
      res.error = prog + " konnte nicht gestartet werden: " + errno_text(errno);
      return res;
    }
  } else {
    in_r.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in_r.get() < 0) {
      res.error = prog + " konnte nicht gestartet werden: " + errno_text(errno);
      return res;
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  // Nothing else reaches the child: a descriptor without close-on-exec (a
  // file opened through a standard stream, a pipe of another command) held
  // by it could keep another command's pipe open until that one's time-out.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#else
#error "glibc 2.34 or later is needed to close the descriptors of started commands"
#endif
#else
#error "no way to close the descriptors of started commands on this system"
#endif

  // The child gets its own process group (so a time-out kills everything
  // it started), an empty signal mask and default signal handlers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  std::vector<char*> cenv;
  char** envp = environ;
  if (!options.env.empty()) {
    envs = child_environment(options.env);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, file.c_str(), &fa, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = prog + " konnte nicht gestartet werden: " + errno_text(rc);
    return res;
  }
  out_w.reset();
  in_r.reset();
  if (detach) {
    in_w.reset();
    auto until = std::min(deadline, Clock::now() + *options.detach_after);
    return finish_detached(pid, prog, err_w.get(), until, options.max_output);
  }
  err_w.reset();

  std::string input = options.input.value_or("");
  size_t input_done = 0;
  if (options.input) {
    set_nonblocking(in_w.get());
    if (input.empty()) in_w.reset();
  }
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());

  bool timed_out = false;
  std::string read_error;
  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
    pollfd fds[3];
    int nfds = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_r.get() >= 0) { i_out = nfds; fds[nfds++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { i_err = nfds; fds[nfds++] = {err_r.get(), POLLIN, 0}; }
    if (in_w.get() >= 0) { i_in = nfds; fds[nfds++] = {in_w.get(), POLLOUT, 0}; }
    int n = ::poll(fds, nfds, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = errno_text(errno);
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        size_t room = options.max_output > sink.size() ? options.max_output - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
        fd.reset();
      }
    };
    drain(i_out, out_r, res.out);
    drain(i_err, err_r, res.err);
    if (i_in >= 0 && fds[i_in].revents != 0) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.reset();
      } else {
        ssize_t w = write_no_sigpipe(in_w.get(), input.data() + input_done,
                                     input.size() - input_done);
        if (w > 0) input_done += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        if (input_done >= input.size()) in_w.reset();
      }
    }
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();

  int st = 0;
  int wait_err = 0;
  Wait w = Wait::running;
  if (!timed_out && read_error.empty()) {
    w = wait_until(pid, &st, deadline, &wait_err);
    if (w == Wait::running) timed_out = true;
  } else if (!still_ours(pid, &wait_err)) {
    w = Wait::lost;
  }

  if (w == Wait::lost) {
    // Reaped by the system (or gone otherwise): no signal may follow.
    res.error = prog + " konnte nicht abgewartet werden: " + errno_text(wait_err);
    return res;
  }
  if (timed_out || !read_error.empty()) {
    // Still our child (perhaps ended, but not reaped), so its process id
    // and group are still its own.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (wait_until(pid, &st, Clock::now() + std::chrono::seconds(5), &wait_err) ==
        Wait::running)
      reap_later(pid);
    if (timed_out) {
      res.timed_out = true;
      res.error = prog + " hat nicht innerhalb von " + seconds_text(options.timeout) +
                  " geantwortet und wurde beendet";
    } else {
      res.error = "Ausgabe von " + prog + " nicht lesbar: " + read_error;
    }
    return res;
  }

  res.ran = true;
  if (WIFEXITED(st)) {
    res.exit_status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res.term_signal = WTERMSIG(st);
  }
  return res;
}

}  // namespace pixelfund
