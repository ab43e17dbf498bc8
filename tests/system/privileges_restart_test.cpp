#include "system/privileges_restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/errors.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void make_program(const std::string& path, const std::string& body = "#!/bin/sh\nexit 0\n") {
  testing::write_file(path, testing::to_bytes(body));
  ::chmod(path.c_str(), 0755);
}

std::string read_text(const std::string& path) {
  auto b = testing::read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(ShellQuote, QuotesAllButTheSafeCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"--elevated", "--elevated"},
      {"/Applications/Pixelfund.app/Contents/MacOS/Pixelfund", "/Applications/Pixelfund.app/Contents/MacOS/Pixelfund"},
      {"a%b+c,d-e.f/g:h=i@j_k09", "a%b+c,d-e.f/g:h=i@j_k09"},
      {"/Volumes/My Disk/prog", "'/Volumes/My Disk/prog'"},
      {"/tmp/it's", "'/tmp/it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"/Users/jürgen/prog", "'/Users/jürgen/prog'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a\nb", "'a\nb'"},
      {"*", "'*'"},
      {"~", "'~'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

TEST(AbsolutePath, JoinsAndNormalisesLexically) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/usr/bin/prog", "/home/u", "/usr/bin/prog"},
      {"prog", "/home/u", "/home/u/prog"},
      {"./bin//prog", "/home/u", "/home/u/bin/prog"},
      {"../x/./y/", "/home/u", "/home/x/y"},
      {"//a///b/", "/", "/a/b"},
      {"../../../..", "/a", "/"},
      {"", "/home/u", "/home/u"},
      {"", "/", "/"},
  };
  for (const auto& [p, cwd, want] : cases) EXPECT_EQ(absolute_path(p, cwd), want) << p;
}

class RunningExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    prog_ = dir_.file("prog");
    other_ = dir_.file("other");
    make_program(prog_);
    make_program(other_);
  }
  TempDir dir_;
  std::string prog_, other_;
};

TEST_F(RunningExecutable, OperatingSystemPathComesFirst) {
  // A relative argument 0 that names a different program from the working
  // folder must not win over what the system reports.
  EXPECT_EQ(running_executable_from(prog_, "other", dir_.path()), prog_);
  EXPECT_EQ(running_executable_from(prog_, "./other", dir_.path()), prog_);
}

TEST_F(RunningExecutable, ArgumentZeroWhenTheSystemPathIsMissingOrUnusable) {
  EXPECT_EQ(running_executable_from("", "other", dir_.path()), other_);
  EXPECT_EQ(running_executable_from("", "./sub/../other", dir_.path()), other_);
  EXPECT_EQ(running_executable_from(dir_.file("gone (deleted)"), "other", dir_.path()), other_);
  // A folder or a file without execute permission does not qualify.
  std::string plain = dir_.file("plain");
  testing::write_file(plain, testing::to_bytes("data"));
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(running_executable_from(dir_.path(), "other", dir_.path()), other_);
  EXPECT_EQ(running_executable_from(plain, "other", dir_.path()), other_);
}

TEST_F(RunningExecutable, NeitherCandidateQualifiesGivesArgumentZeroMadeAbsolute) {
  EXPECT_EQ(running_executable_from("", "bin/../pixelfund", "/nowhere"), "/nowhere/pixelfund");
  EXPECT_EQ(running_executable_from("/nope/x", "pixelfund", dir_.path()), dir_.file("pixelfund"));
  EXPECT_EQ(running_executable_from("", "", dir_.path()), dir_.path());
}

TEST(RunningExecutableOfThisProcess, IsTheTestProgram) {
  std::string exe = running_executable();
  EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
  auto tokens = relaunch_tokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], exe);
  EXPECT_EQ(tokens[1], "--elevated");
  EXPECT_TRUE(is_frozen());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto j = text.find('\n', i);
    if (j == std::string::npos) { out.push_back(text.substr(i)); break; }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(AdminScript, SixLinesWithQuotedPaths) {
  const std::string msg =
      "echo 'Pixelfund startet mit Administratorrechten. Bitte Passwort eingeben "
      "(die Eingabe bleibt unsichtbar).'";
  struct Case {
    std::string prog, script, line5, line6;
  };
  const std::vector<Case> cases = {
      {"/Applications/Pixelfund.app/Contents/MacOS/Pixelfund", "/tmp/pixelfund-admin-ab_c9.command",
       "sudo PIXELFUND_UID=501 /Applications/Pixelfund.app/Contents/MacOS/Pixelfund --elevated",
       "rm -f /tmp/pixelfund-admin-ab_c9.command"},
      {"/Volumes/My Disk/Pixelfund", "/var/folders/x y/pixelfund-admin-1.command",
       "sudo PIXELFUND_UID=501 '/Volumes/My Disk/Pixelfund' --elevated",
       "rm -f '/var/folders/x y/pixelfund-admin-1.command'"},
      {"/Users/o'brien/Pixelfund", "/tmp/pixelfund-admin-2.command",
       "sudo PIXELFUND_UID=501 '/Users/o'\"'\"'brien/Pixelfund' --elevated",
       "rm -f /tmp/pixelfund-admin-2.command"},
      {"/Users/jürgen/Pixelfund", "/Users/jürgen/tmp/pixelfund-admin-3.command",
       "sudo PIXELFUND_UID=501 '/Users/jürgen/Pixelfund' --elevated",
       "rm -f '/Users/jürgen/tmp/pixelfund-admin-3.command'"},
  };
  for (const auto& c : cases) {
    std::string text = admin_script_text(501, {c.prog, "--elevated"}, c.script);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "#!/bin/bash");
    EXPECT_EQ(lines[1], "clear");
    EXPECT_EQ(lines[2], msg);
    EXPECT_EQ(lines[3], "echo");
    EXPECT_EQ(lines[4], c.line5);
    EXPECT_EQ(lines[5], c.line6);
  }
}

TEST(AdminScript, WrittenExclusivelyAsNewExecutableFiles) {
  TempDir dir;
  std::vector<std::string> tokens{"/opt/pixel fund/pixelfund", "--elevated"};
  std::string a = write_admin_command_file(dir.path(), tokens, 501);
  std::string b = write_admin_command_file(dir.path() + "/", tokens, 501);
  EXPECT_NE(a, b);
  // pixelfund-admin-XXXXXX.command, the six characters letters or digits.
  auto well_named = [](const std::string& n) {
    const std::string head = "pixelfund-admin-", tail = ".command";
    if (n.size() != head.size() + 6 + tail.size()) return false;
    if (n.compare(0, head.size(), head) != 0 || n.compare(head.size() + 6, tail.size(), tail) != 0)
      return false;
    for (std::size_t i = head.size(); i < head.size() + 6; ++i)
      if (!std::isalnum(static_cast<unsigned char>(n[i]))) return false;
    return true;
  };
  for (const auto& p : {a, b}) {
    EXPECT_EQ(fs::path(p).parent_path(), fs::path(dir.path()));
    EXPECT_TRUE(well_named(fs::path(p).filename().string())) << p;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_text(p), admin_script_text(501, tokens, p));
  }
  // Each script removes only itself.
  EXPECT_NE(read_text(a).find("rm -f " + shell_quote(a) + "\n"), std::string::npos);
  EXPECT_EQ(read_text(a).find(fs::path(b).filename().string()), std::string::npos);
}

TEST(AdminScript, FileSystemErrorsReachTheCaller) {
  TempDir dir;
  try {
    write_admin_command_file(dir.file("missing"), {"/p", "--elevated"}, 501);
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
}

TEST(AdminScript, MacosCommandFileUsesTemporaryFolderAndRealUid) {
  TempDir dir;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(temp_folder(), dir.path());
  std::string p = macos_admin_command_file();
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(fs::path(p).parent_path(), fs::path(dir.path()));
  EXPECT_EQ(read_text(p), admin_script_text(static_cast<std::uint32_t>(::getuid()), relaunch_tokens(), p));
}

// Runs the written script with bash, with a stand-in sudo that records its
// arguments one per line and exits with `sudo_status`.
struct ScriptRun {
  int status = -1;
  std::vector<std::string> sudo_args;
  bool script_left = true;
};

ScriptRun run_script(const std::string& prog, int sudo_status) {
  TempDir dir;
  std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0755);
  std::string record = dir.file("args");
  make_program(bin + "/sudo", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                  record + "'\nexit " + std::to_string(sudo_status) + "\n");
  make_program(bin + "/clear");
  std::string tmp = dir.file("tmp dir");
  ::mkdir(tmp.c_str(), 0700);
  std::string script = write_admin_command_file(tmp, {prog, "--elevated"}, 501);
  ScriptRun r;
  std::string bash = testing::find_program("bash");
  std::string env = testing::find_program("env");
  r.status = testing::run_program({env, "PATH=" + bin + ":/usr/bin:/bin", bash, script});
  if (fs::exists(record)) r.sudo_args = lines_of(read_text(record));
  r.script_left = fs::exists(script);
  return r;
}

TEST(AdminScript, BashRunsTheProgramPathUnchangedAndRemovesTheScript) {
  if (testing::find_program("bash").empty()) GTEST_SKIP() << "no bash";
  for (std::string prog : {"/Volumes/My Disk/Pixel fund", "/Users/o'brien/$(id)/Pixelfund",
                           "/Users/jürgen/Pixelfund", "/plain/path"}) {
    auto r = run_script(prog, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sudo_args, (std::vector<std::string>{"PIXELFUND_UID=501", prog, "--elevated"}));
    EXPECT_FALSE(r.script_left) << prog;
  }
  // sudo gives up after wrong passwords: the script still removes itself.
  auto failed = run_script("/p/q", 1);
  EXPECT_FALSE(failed.script_left);
}

class ElevateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.file("bin");
    home_ = dir_.file("home");
    ::mkdir(bin_.c_str(), 0755);
    ::mkdir(home_.c_str(), 0755);
    make_program(bin_ + "/pkexec");
    make_program(bin_ + "/env");
  }
  Environment base() const {
    return {{"PATH", bin_}, {"HOME", home_}, {"DISPLAY", ":0"}, {"LANG", "de_DE.UTF-8"}, {"USER", "anna"}};
  }
  TempDir dir_;
  std::string bin_, home_;
  const std::vector<std::string> tokens_{"/opt/p q/pixelfund", "--elevated"};
};

TEST_F(ElevateCommand, NoneWithoutPkexec) {
  auto env = base();
  env["PATH"] = dir_.file("empty") + ":" + home_;
  EXPECT_FALSE(elevate_command_for(env, tokens_));
  // A relative PATH entry (the working folder) is not searched.
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(bin_.c_str()), 0);
  env["PATH"] = ":.:bin";
  bool found = elevate_command_for(env, tokens_).has_value();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_FALSE(found);
}

TEST_F(ElevateCommand, VectorWithDisplaySettingsAndTokensUnquoted) {
  auto env = base();
  EXPECT_EQ(*elevate_command_for(env, tokens_),
            (std::vector<std::string>{bin_ + "/pkexec", bin_ + "/env", "DISPLAY=:0", "LANG=de_DE.UTF-8",
                                      "/opt/p q/pixelfund", "--elevated"}));
  env["LC_ALL"] = "C";
  env["XAUTHORITY"] = "/run/user/1000/xauth";
  testing::write_file(home_ + "/.Xauthority", testing::to_bytes("cookie"));
  EXPECT_EQ(*elevate_command_for(env, tokens_),
            (std::vector<std::string>{bin_ + "/pkexec", bin_ + "/env", "DISPLAY=:0",
                                      "XAUTHORITY=/run/user/1000/xauth", "LANG=de_DE.UTF-8", "LC_ALL=C",
                                      "/opt/p q/pixelfund", "--elevated"}));
}

TEST_F(ElevateCommand, XauthorityFromHomeOnlyWhenUnsetAndFilePresent) {
  auto env = base();
  auto without = *elevate_command_for(env, tokens_);
  for (const auto& a : without) EXPECT_NE(a.rfind("XAUTHORITY=", 0), 0u) << a;
  testing::write_file(home_ + "/.Xauthority", testing::to_bytes("cookie"));
  auto with = *elevate_command_for(env, tokens_);
  ASSERT_GE(with.size(), 4u);
  EXPECT_EQ(with[3], "XAUTHORITY=" + home_ + "/.Xauthority");
}

TEST_F(ElevateCommand, ProgramPathWithEqualsSignStartsThroughAShell) {
  const std::vector<std::string> tokens{"/opt/a=b/pixelfund", "--elevated"};
  EXPECT_EQ(*elevate_command_for(base(), tokens),
            (std::vector<std::string>{bin_ + "/pkexec", bin_ + "/env", "DISPLAY=:0", "LANG=de_DE.UTF-8",
                                      "/bin/sh", "-c", "exec \"$0\" \"$@\"", "/opt/a=b/pixelfund",
                                      "--elevated"}));

  // Run as pkexec would run it (the vector less pkexec), with the real env:
  // the program starts with its argument and the settings.
  if (!fs::exists("/usr/bin/env") || !fs::exists("/bin/sh")) GTEST_SKIP() << "no /usr/bin/env or /bin/sh";
  ::unlink((bin_ + "/env").c_str());
  for (std::string folder : {"a=b", "DISPLAY=x", "p q"}) {
    std::string prog = dir_.file(folder) + "/pixelfund";
    std::string record = dir_.file("record");
    fs::create_directories(dir_.file(folder));
    make_program(prog, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" \"$DISPLAY\" > '" + record + "'\n");
    fs::remove(record);
    auto argv = *elevate_command_for(base(), {prog, "--elevated"});
    ASSERT_EQ(argv[1], "/usr/bin/env");
    argv.erase(argv.begin());
    EXPECT_EQ(testing::run_program(argv), 0) << folder;
    ASSERT_TRUE(fs::exists(record)) << folder << ": the program did not start";
    EXPECT_EQ(read_text(record), prog + "\n--elevated\n:0\n") << folder;
  }
}

TEST_F(ElevateCommand, EnvFallsBackToUsrBinEnv) {
  ::unlink((bin_ + "/env").c_str());
  auto argv = *elevate_command_for(base(), tokens_);
  EXPECT_EQ(argv[1], "/usr/bin/env");
}

}  // namespace
}  // namespace pixelfund
