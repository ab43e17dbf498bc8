#include "system/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void make_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// PATH set to `value` while in scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

// SIGCHLD ignored while in scope, as a parent may leave it to the program
// (the setting survives exec).
class IgnoredSigchld {
 public:
  IgnoredSigchld() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, &old_);
  }
  ~IgnoredSigchld() { ::sigaction(SIGCHLD, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Whether the process runs (exists and is no zombie).
bool process_runs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(RunCommand, CapturesOutputStreamsAndExitStatus) {
  const struct {
    std::vector<std::string> argv;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"sh", "-c", "printf 'a b\\n'; printf 'oops' >&2; exit 3"}, 3, "a b\n", "oops"},
      {{"true"}, 0, "", ""},
      {{"sh", "-c", "exit 255"}, 255, "", ""},
      // Arguments reach the program unchanged: no shell splits or expands them.
      {{"printf", "%s|", "$HOME", "a b", "*", ";rm -rf /"}, 0, "$HOME|a b|*|;rm -rf /|", ""},
  };
  for (const auto& c : cases) {
    CommandResult r = run_command(c.argv, 10s);
    EXPECT_TRUE(r.ran) << c.argv[0] << " " << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.success(), c.status == 0);
  }
}

TEST(RunCommand, FailuresToRun) {
  CommandResult missing = run_command({"/nonexistent/pixelfund-tool", "x"}, 5s);
  EXPECT_FALSE(missing.ran);
  EXPECT_FALSE(missing.success());
  EXPECT_NE(missing.error.find("/nonexistent/pixelfund-tool"), std::string::npos);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
  EXPECT_EQ(command_failure_text(missing), missing.error);

  CommandResult not_in_path = run_command({"pixelfund-no-such-program-xyz"}, 5s);
  EXPECT_FALSE(not_in_path.ran);

  EXPECT_THROW(run_command({}, 1s), std::invalid_argument);

  // Killed by a signal: ran, but not a success.
  CommandResult killed = run_command({"sh", "-c", "kill -9 $$"}, 5s);
  EXPECT_TRUE(killed.ran);
  EXPECT_EQ(killed.term_signal, SIGKILL);
  EXPECT_FALSE(killed.success());
  EXPECT_EQ(command_failure_text(killed), "Signal 9");
}

TEST(RunCommand, TimeOutKillsTheCommandAndWhatItStarted) {
  testing::TempDir dir;
  const std::string marker = dir.file("late");
  auto t0 = Clock::now();
  // The shell starts a child that would write the marker after 2 s; both are
  // killed at the time-out, so the marker never appears.
  CommandResult r = run_command(
      {"sh", "-c", "echo started; (sleep 2; echo x > \"$0\") & sleep 30", marker}, 300ms);
  auto took = Clock::now() - t0;
  EXPECT_FALSE(r.ran);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_NE(r.error.find("300 ms"), std::string::npos) << r.error;
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::ifstream(marker).good()) << "a child outlived the time-out";

  // A command that closes its output but keeps running also times out.
  CommandResult quiet = run_command({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, 300ms);
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_NE(run_command({"sleep", "30"}, 1s).error.find("1 s"), std::string::npos);
}

TEST(RunCommand, LargeOutputsDoNotBlockAndAreBounded) {
  // More than a pipe holds on both streams at once.
  CommandResult r = run_command(
      {"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}, 20s);
  ASSERT_TRUE(r.ran) << r.error;
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 3000000u);

  CommandOptions o;
  o.max_output = 1000;
  CommandResult cut = run_command({"head", "-c", "500000", "/dev/zero"}, o);
  ASSERT_TRUE(cut.ran);
  EXPECT_EQ(cut.exit_status, 0);
  EXPECT_EQ(cut.out.size(), 1000u);
}

TEST(RunCommand, InputAndEnvironment) {
  CommandOptions o;
  o.input = std::string(200000, 'x') + "end";
  CommandResult r = run_command({"wc", "-c"}, o);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(trim_space(r.out), "200003");

  // Without input the command reads end of file at once.
  EXPECT_EQ(run_command({"cat"}, 5s).out, "");

  // A command that stops reading early does not kill the caller (SIGPIPE).
  CommandOptions big;
  big.input = std::string(4 << 20, 'y');
  CommandResult head = run_command({"head", "-c", "1"}, big);
  EXPECT_TRUE(head.ran);
  EXPECT_EQ(head.out, "y");

  CommandOptions env;
  env.env = {"PIXELFUND_TEST_VAR=a b", "HOME=/nowhere"};
  CommandResult e = run_command({"sh", "-c", "printf '%s|%s' \"$PIXELFUND_TEST_VAR\" \"$HOME\""},
                                env);
  EXPECT_EQ(e.out, "a b|/nowhere");
}

TEST(RunCommand, ToolsComeFromTheSystemFoldersNeverFromPath) {
  testing::TempDir dir;
  // A program planted under a system tool's name in a folder the user can
  // write to: found through PATH it would run as root after sudo.
  make_script(dir.file("true"), "echo planted\n");
  make_script(dir.file("pixelfund-planted-tool"), "echo planted\n");
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    const char* what;
    std::string path;
    bool from_dir;
  } cases[] = {
      {"first folder", dir.path() + ":/usr/bin:/bin", false},
      {"empty entry: the working folder", ":/usr/bin:/bin", true},
      {"relative entry", ".:/usr/bin:/bin", true},
  };
  for (const auto& c : cases) {
    ScopedPath path(c.path);
    if (c.from_dir) {
      ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    }
    CommandResult r = run_command({"true"}, 10s);
    CommandResult other = run_command({"pixelfund-planted-tool"}, 10s);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_TRUE(r.success()) << c.what << ": " << r.error;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_FALSE(other.ran) << c.what;
    EXPECT_NE(other.error.find("No such file"), std::string::npos) << other.error;
  }

  // Tests put stand-in tools in place through the search list; a path with
  // a "/" runs as given.
  CommandOptions o;
  o.search_path = "relative:" + dir.path();
  EXPECT_EQ(run_command({"true"}, o).out, "planted\n");
  EXPECT_EQ(run_command({dir.file("true")}, 10s).out, "planted\n");
  EXPECT_EQ(which("true", "/nowhere:" + dir.path() + "/"), dir.file("true"));
  EXPECT_EQ(which("sh", std::string(COMMAND_SEARCH_PATH)).value_or("").front(), '/');
}

TEST(RunCommand, IgnoredSigchldIsNoTimeOutAndSendsNoSignal) {
  IgnoredSigchld ignored;
  // The system reaps the command at once: it could not be waited for, which
  // is reported as such, without waiting for the time-out.
  auto t0 = Clock::now();
  CommandResult r = run_command({"true"}, 20s);
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_FALSE(r.ran);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.error.find("true konnte nicht abgewartet werden"), std::string::npos) << r.error;

  // Gone and reaped when the time-out comes, because a process it left
  // behind holds its output open: no signal goes to its process id or its
  // group, where the process left behind still runs.
  CommandResult left = run_command({"sh", "-c", "sleep 30 & echo $!"}, 500ms);
  pid_t sleeper = static_cast<pid_t>(std::strtol(left.out.c_str(), nullptr, 10));
  ASSERT_GT(sleeper, 0) << left.out;
  EXPECT_FALSE(left.timed_out);
  EXPECT_NE(left.error.find("konnte nicht abgewartet werden"), std::string::npos) << left.error;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(process_runs(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST(RunCommand, CommandsInheritNoDescriptorButTheirStandardStreams) {
  // Descriptors without close-on-exec: a pipe, and a file opened through a
  // standard stream.
  testing::TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  FILE* f = std::fopen(dir.file("data").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string script = "for n in";
  for (int fd : {p[0], p[1], ::fileno(f)}) script += " " + std::to_string(fd);
  script += "; do [ -e /dev/fd/$n ] && echo $n; done; exit 0";
  CommandResult r = run_command({"sh", "-c", script}, 10s);
  std::fclose(f);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r.success()) << r.error;
  EXPECT_EQ(r.out, "") << "descriptors open in the command";
}

TEST(RunCommand, FailureTextAndTrim) {
  CommandResult r;
  r.ran = true;
  r.exit_status = 1;
  r.err = "  \n";
  r.out = "\t volume busy \r\n";
  EXPECT_EQ(command_failure_text(r), "volume busy");
  r.out.clear();
  EXPECT_EQ(command_failure_text(r), "Exit status 1");
  EXPECT_EQ(trim_space(" \t\n\f\v\r"), "");
  EXPECT_EQ(trim_space(" a  b "), "a  b");
}

}  // namespace
}  // namespace pixelfund

namespace pixelfund {
namespace {

TEST(RunCommandDetached, AProgramThatStaysIsLeftRunningAndOneThatEndsIsReported) {
  testing::TempDir dir;
  const std::string marker = dir.file("still-running");
  make_script(dir.file("stays"), "sleep 1\necho hier >&2\ntouch \"$1\"\n");
  make_script(dir.file("fails"), "echo '  kein Display ' >&2\nexit 3\n");
  CommandOptions o;
  o.search_path = dir.path();
  o.detach_after = 300ms;
  auto t0 = Clock::now();
  CommandResult r = run_command({"stays", marker}, o);
  EXPECT_LT(Clock::now() - t0, 900ms);
  EXPECT_TRUE(r.detached);
  EXPECT_FALSE(r.ran);
  EXPECT_TRUE(r.error.empty()) << r.error;
  // Not killed: it finishes its work, writing to its error output after the
  // runner stopped reading it.
  for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker));

  r = run_command({"fails"}, o);
  EXPECT_FALSE(r.detached);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "  kein Display \n");
  EXPECT_EQ(command_failure_text(r), "kein Display");
}

}  // namespace
}  // namespace pixelfund
