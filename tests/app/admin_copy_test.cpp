// The administrator copy as the restart script starts it: the program
// itself, run as root. It takes no Tcl or Tk library from the user's
// environment, leaves its terminal once its window is up (the process in
// the terminal then ends with status 0), survives the end of that terminal
// and Ctrl-C there, and a SIGHUP ends it as closing its window does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tk.h>

#include "system/command.h"
#include "tests/support/medium_file.h"

namespace pixelfund::app {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string program_path() {
  const char* bin = std::getenv("PIXELFUND_BINARY_DIR");
  fs::path dir = bin && *bin ? fs::path(bin) : fs::canonical("/proc/self/exe").parent_path().parent_path();
  return (dir / "pixelfund").string();
}

void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A Tcl library whose init.tcl, and a Tk library (complete as the start-up
// checks it) whose scripts, write `marker` when they are run.
void plant_libraries(const std::string& dir, const std::string& marker) {
  const std::string mark = "set pf_m [open {" + marker + "} a]; puts $pf_m [info script]; close $pf_m\n";
  write_text(dir + "/tcl/init.tcl", mark);
  write_text(dir + "/tk/tk.tcl", "package require -exact Tk " TK_PATCH_LEVEL "\n" + mark);
  for (const char* part : {"ttk/ttk.tcl", "msgbox.tcl", "tkfbox.tcl", "dialog.tcl"})
    write_text(dir + "/tk/" + part, mark);
}

class AdminCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = program_path();
    if (!fs::exists(exe_)) GTEST_SKIP() << "program not built: " << exe_;
    if (::geteuid() != 0) GTEST_SKIP() << "the administrator copy runs as root";
  }
  std::string exe_;
  testing::TempDir dir_;
};

TEST_F(AdminCopy, TakesNoTclOrTkLibraryFromAFolderOfTheUsers) {
  const std::string planted = dir_.file("user"), marker = dir_.file("marker");
  plant_libraries(planted, marker);
  auto run = [&] {
    return run_command({"/usr/bin/env", "-u", "DISPLAY", "TCL_LIBRARY=" + planted + "/tcl",
                        "TK_LIBRARY=" + planted + "/tk", "TCLLIBPATH=" + planted, exe_, "--selftest"},
                       std::chrono::seconds(60));
  };
  struct Case {
    const char* name;
    std::function<void()> make_foreign;
  };
  const std::vector<Case> cases = {
      {"writable by all", [&] { ::chmod(planted.c_str(), 0777); }},
      {"another user's", [&] { ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(planted.c_str(), 0755);
    ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
    c.make_foreign();
    fs::remove(marker);
    CommandResult r = run();
    ASSERT_TRUE(r.ran) << r.error;
    EXPECT_FALSE(fs::exists(marker)) << "a planted script ran as root";
    // The system's own Tk: the planted one would count as its version.
    EXPECT_NE(r.out.find("  [ OK ] Tk (Oberfläche): " TK_VERSION), std::string::npos) << r.out;
  }
  // The same folders made root's own are used (so the plant is one that
  // would have run).
  ::chmod(planted.c_str(), 0755);
  ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  ::chmod(dir_.path().c_str(), 0755);
  fs::remove(marker);
  CommandResult r = run();
  ASSERT_TRUE(r.ran) << r.error;
  if (fs::exists(dir_.path()) && !fs::exists(marker))
    ADD_FAILURE() << "the root-owned plant was not used either: the test shows nothing\n" << r.out;
}

#if defined(__linux__)

// Reads what the terminal shows until `done` or the time is up.
bool read_terminal(int master, std::string& seen, const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct pollfd p {master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

TEST_F(AdminCopy, LeavesItsTerminalOnceUpSurvivesItsEndAndASighupEndsItAsClosingTheWindow) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  const std::string ready = dir_.file("ready");
  // Orphans of this test (the copy, once the process in the terminal has
  // ended) become its children and can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unreap {
    ~Unreap() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unreap;

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  // The terminal runs a shell, as it runs the restart script.
  const Strings args{"/bin/sh", "-c", "\"$0\" --elevated; echo \"copy-status $?\"; sleep 60", exe_};
  const Strings envs{std::string("DISPLAY=") + display, "PIXELFUND_READY=" + ready, "PIXELFUND_UID=65534",
                     "PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::setsid();
    int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(120);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
    ::close(master);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
  std::string seen;
  // The process in the terminal ends with status 0 once the copy is up.
  const bool up = read_terminal(master, seen, [&] { return seen.find("copy-status") != std::string::npos; }, 60);
  if (!up) ::kill(-shell, SIGKILL);
  ASSERT_TRUE(up) << seen;
  ASSERT_TRUE(read_terminal(master, seen, [&] { return seen.find('\n', seen.find("copy-status")) != std::string::npos; }, 5));
  EXPECT_NE(seen.find("copy-status 0"), std::string::npos) << seen;
  ASSERT_TRUE(fs::exists(ready));
  pid_t copy = 0;
  std::ifstream(ready) >> copy;
  ASSERT_GT(copy, 0);
  EXPECT_TRUE(alive(copy));
  // Its own session and process group, away from the terminal's.
  EXPECT_EQ(::getsid(copy), copy);
  EXPECT_EQ(::getpgid(copy), copy);
  EXPECT_NE(::getsid(copy), ::getsid(shell));
  for (int fd : {0, 1, 2}) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copy) + "/fd/" + std::to_string(fd), ec).string(),
              "/dev/null")
        << fd;
  }

  // Ctrl-C in the terminal, then the terminal closes.
  ::kill(-shell, SIGINT);
  ::close(master);
  int st = 0;
  for (int i = 0; i < 100 && ::waitpid(shell, &st, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(-shell, SIGKILL);
  ::waitpid(shell, &st, WNOHANG);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(alive(copy)) << "the copy ended with its terminal";

  // A SIGHUP that still reaches it closes the window: the program ends as
  // after its close box, with status 0.
  ASSERT_EQ(::kill(copy, SIGHUP), 0);
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    pid_t r = ::waitpid(copy, &st, WNOHANG);
    ended = r == copy;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) ::kill(copy, SIGKILL);
  ASSERT_TRUE(ended) << "the copy did not end after SIGHUP";
  EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

#endif  // __linux__: the copy is found through /proc, waited for as a subreaper

}  // namespace
}  // namespace pixelfund::app
