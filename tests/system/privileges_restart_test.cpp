#include "system/privileges_restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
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

// The mode is set after writing, so the umask does not take the execute bits away; the route and
// program searches look for them. The default body simply ends with status 0.
void make_program(const std::string& path, const std::string& body = "#!/bin/sh\nexit 0\n") {
  testing::write_file(path, testing::to_bytes(body));
  ::chmod(path.c_str(), 0755);
}

std::string read_text(const std::string& path) {
  auto b = testing::read_file(path);
  return std::string(b.begin(), b.end());
}

// A quote cannot stand inside single quotes, so the text is closed, the quote put in double quotes
// and the text opened again: it's becomes 'it'"'"'s'. An empty argument has to become '' or it
// would vanish from the command line. Letters outside ASCII are quoted as well.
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

// Works on the text alone, for folders that need not exist. From /home/u, "../x/./y/" drops u,
// adds x, ignores the dot, adds y and loses the last slash: /home/x/y. Climbing above the root
// stays at the root, and an empty path means the working folder.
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
  // Linux adds " (deleted)" to the /proc/self/exe link once the running file has been replaced or
  // removed, so such a path names no file.
  EXPECT_EQ(running_executable_from(dir_.file("gone (deleted)"), "other", dir_.path()), other_);
  // A folder or a file without execute permission does not qualify.
  std::string plain = dir_.file("plain");
  testing::write_file(plain, testing::to_bytes("data"));
  ::chmod(plain.c_str(), 0644);
  // A folder has execute bits too, so testing the permission alone would accept it.
  EXPECT_EQ(running_executable_from(dir_.path(), "other", dir_.path()), other_);
  EXPECT_EQ(running_executable_from(plain, "other", dir_.path()), other_);
}

// With no usable candidate the result is still a full path and not empty: argument 0 joined to the
// working folder, even if nothing exists there. An empty argument 0 gives the working folder
// itself.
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

// A line break at the end adds no extra entry, but empty lines are kept: "a\n\n" gives "a" and "".
// run_script relies on that, as an empty last setting in the record still counts as an entry.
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

using Strings = std::vector<std::string>;

// The tools are added from the least to the most wanted, so each new one has to take the place of
// the one found before; the other order would not show the preference.
TEST(AdminRoute, SudoFirstThenPkexecThenSu) {
  TempDir dir;
  const std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0755);
  EXPECT_FALSE(find_admin_route(bin).has_value());
  EXPECT_TRUE(find_admin_routes(bin).empty());
  make_program(bin + "/su");
  EXPECT_EQ(find_admin_route(bin)->tool, AdminTool::su);
  // pkexec where sudo is missing, before su (root's account may be locked).
  make_program(bin + "/pkexec");
  EXPECT_EQ(find_admin_route(bin)->tool, AdminTool::pkexec);
  EXPECT_EQ(find_admin_route(bin)->program, bin + "/pkexec");
  make_program(bin + "/sudo");
  auto route = find_admin_route(bin);
  EXPECT_EQ(route->tool, AdminTool::sudo);
  EXPECT_EQ(route->program, bin + "/sudo");
  std::vector<AdminTool> order;
  for (const auto& r : find_admin_routes(bin)) order.push_back(r.tool);
  EXPECT_EQ(order, (std::vector<AdminTool>{AdminTool::sudo, AdminTool::pkexec, AdminTool::su}));
}

TEST(AdminScript, SettingsAndCommandPerRoute) {
  const RestartFiles files = restart_files_in("/tmp/pixelfund-admin-ab12CD");
  EXPECT_EQ(files.script, "/tmp/pixelfund-admin-ab12CD/pixelfund-admin.command");
  // Nothing that names a place of code reaches the administrator copy.
  EXPECT_EQ(restart_settings(501, files), (Strings{"PIXELFUND_UID=501", "PIXELFUND_READY=" + files.ready}));
  const std::string env_prog = env_program();
  EXPECT_EQ(env_prog, "/usr/bin/env");

  const Strings set{"PIXELFUND_UID=501"};
  // The shell gets the program as $0 and its arguments as $@ and replaces itself with it. The path
  // is then no longer the first word after the settings, where a "=" in it would make it look like
  // one more setting.
  const Strings guard{"/bin/sh", "-c", "exec \"$0\" \"$@\""};
  struct Case {
    AdminTool tool;
    std::string prog;
    Strings want;
  };
  const std::vector<Case> cases = {
      {AdminTool::sudo, "/opt/p q/pixelfund",
       {"/usr/bin/sudo", "PIXELFUND_UID=501", "/opt/p q/pixelfund", "--elevated"}},
      // sudo takes a leading argument with "=" as a setting.
      {AdminTool::sudo, "/opt/a=b/pixelfund",
       {"/usr/bin/sudo", "PIXELFUND_UID=501", guard[0], guard[1], guard[2], "/opt/a=b/pixelfund",
        "--elevated"}},
      // su starts with an empty environment and hands one command text to
      // root's shell.
      {AdminTool::su, "/opt/p q/pixelfund",
       {"/usr/bin/env", "-i", "LANG=de_DE.UTF-8", "/bin/su", "root", "-c",
        "/usr/bin/env DISPLAY=:0 LANG=de_DE.UTF-8 PIXELFUND_UID=501 '/opt/p q/pixelfund' --elevated"}},
      {AdminTool::pkexec, "/opt/p q/pixelfund",
       {"/usr/bin/pkexec", "/usr/bin/env", "DISPLAY=:0", "LANG=de_DE.UTF-8", "PIXELFUND_UID=501",
        "/opt/p q/pixelfund", "--elevated"}},
  };
  // An env of the user's first on PATH, and Tk and Tcl libraries of the
  // user's: none of them is named.
  TempDir dir;
  make_program(dir.file("env"));
  const Environment env{{"PATH", dir.path() + ":/usr/bin:/bin"}, {"DISPLAY", ":0"}, {"LANG", "de_DE.UTF-8"},
                        {"HOME", "/nonexistent"}, {"TK_LIBRARY", dir.path()}, {"TCL_LIBRARY", dir.path()},
                        {"LD_LIBRARY_PATH", dir.path()}};
  const std::map<AdminTool, std::string> programs{
      {AdminTool::sudo, "/usr/bin/sudo"}, {AdminTool::su, "/bin/su"}, {AdminTool::pkexec, "/usr/bin/pkexec"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(admin_tool_name(c.tool) + (" " + c.prog));
    const Strings got = restart_command({c.tool, programs.at(c.tool)}, set, {c.prog, "--elevated"}, env);
    EXPECT_EQ(got, c.want);
    // PATH and the library settings all lead into `dir`, so one argument holding that path is
    // enough to show that something of the user's got through.
    for (const auto& a : got) EXPECT_EQ(a.find(dir.path()), std::string::npos) << a;
  }
}

TEST(AdminScript, WrittenIntoANewFolderOnlyTheUserEnters) {
  TempDir dir;
  const Strings tokens{"/opt/pixel fund/pixelfund", "--elevated"};
  const AdminRoute route{AdminTool::sudo, "/usr/bin/sudo"};
  RestartFiles a = write_restart_script_in(dir.path(), route, tokens, 501, {});
  RestartFiles b = write_restart_script_in(dir.path() + "/", route, tokens, 501, {});
  EXPECT_NE(a.folder, b.folder);
  for (const auto& f : {a, b}) {
    EXPECT_EQ(fs::path(f.folder).parent_path(), fs::path(dir.path()));
    const std::string name = fs::path(f.folder).filename().string();
    EXPECT_EQ(name.rfind("pixelfund-admin-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("pixelfund-admin-").size() + 6) << name;
    struct stat st {};
    ASSERT_EQ(::stat(f.folder.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so an extra one fails too. 0700 on the
    // folder keeps other users out although the script inside has 0755.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(f.script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(f.script, f.folder + "/pixelfund-admin.command");
    // Nothing but the script yet: the signs come from the script and the
    // administrator copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.folder), fs::directory_iterator()), 1);
    const std::string text = read_text(f.script);
    EXPECT_EQ(text, restart_script_text(route, restart_command(route, restart_settings(501, f), tokens, {}), f));
    EXPECT_EQ(lines_of(text)[0], "#!/bin/sh");
  }
  remove_restart_files(a);
  EXPECT_FALSE(fs::exists(a.folder));
  EXPECT_TRUE(fs::exists(b.script));
  remove_restart_files(a);  // already gone: silent
}

TEST(AdminScript, FileSystemErrorsReachTheCaller) {
  TempDir dir;
  try {
    write_restart_script_in(dir.file("missing"), {AdminTool::sudo, "/usr/bin/sudo"}, {"/p", "--elevated"},
                            501, {});
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
}

TEST(AdminScript, RestartScriptUsesTemporaryFolderAndRealUid) {
  TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // getenv returns a pointer into the environment, which setenv may overwrite, so the value is
  // copied first. Later `old` serves only to tell an unset variable from a set one.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(temp_folder(), dir.path());
  const AdminRoute route{AdminTool::sudo, "/usr/bin/sudo"};
  RestartFiles f = write_restart_script(route);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(fs::path(f.folder).parent_path(), fs::path(dir.path()));
  const auto uid = static_cast<std::uint32_t>(::getuid());
  EXPECT_EQ(read_text(f.script),
            restart_script_text(route,
                                restart_command(route, restart_settings(uid, f),
                                                relaunch_tokens(), process_environment()),
                                f));
}

// Runs a written restart script with sh as the terminal would, the route's
// program a stand-in in `bin`. The stand-in program records its arguments
// and settings and, when `comes_up`, gives the administrator copy's sign.
// A stand-in dd (the script's wait for a key) records what the folder holds
// then.
struct ScriptRun {
  int status = -1;
  std::string output;
  Strings program_record;  // $0, arguments, PIXELFUND_UID, PIXELFUND_READY, TK_LIBRARY
  std::string at_key;      // "failed" file and folder listing at the key wait; "" when no wait
  bool folder_left = true;
  Strings left;            // what the folder holds after the script
  bool planted_env_ran = false;
};

struct ScriptOptions {
  Strings settings;          // the terminal's environment besides PATH
  bool watched = false;      // a window waits (its sign `watching` is there)
  // In a copy that comes up this runs after `ready` has been written; otherwise it runs right
  // before `exit 1`.
  std::string copy_tail;     // run by the stand-in copy before it ends
};

ScriptRun run_script(AdminTool tool, const std::string& tool_body, const std::string& prog_folder,
                     bool comes_up, const std::string& tmp_folder = "", const ScriptOptions& opts = {}) {
  TempDir dir;
  ScriptRun r;
  const std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0755);
  const std::string record = dir.file("record"), at_key = dir.file("at-key"), planted = dir.file("planted");
  const std::string tool_path = bin + "/" + admin_tool_name(tool);
  make_program(tool_path, "#!/bin/sh\n" + tool_body);
  make_program(bin + "/clear");
  // Prints the content of `failed` and then the names in the folder, sorted by ls; a status of 1
  // gives "1", "failed", "started", one per line.
  make_program(bin + "/dd", "#!/bin/sh\n{ cat \"$PF_FOLDER/failed\"; ls \"$PF_FOLDER\"; } > '" + at_key + "'\n");
  // An env of the user's first on PATH: it would run as root on the su and
  // pkexec routes.
  make_program(bin + "/env", "#!/bin/sh\n: > '" + planted + "'\nexec /usr/bin/env \"$@\"\n");
  fs::create_directories(dir.file(prog_folder));
  const std::string prog = dir.file(prog_folder) + "/pixelfund";
  make_program(prog, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" \"$PIXELFUND_UID\" \"$PIXELFUND_READY\" "
                     "\"$TK_LIBRARY\" > '" + record + "'\n" +
                     (comes_up ? ": > \"$PIXELFUND_READY\"\n" + opts.copy_tail : opts.copy_tail + "exit 1\n"));
  std::string tmp = tmp_folder.empty() ? dir.file("tmp dir") : tmp_folder;
  fs::create_directories(tmp);
  // This is the environment the script is written from, not the one it runs in. The quote, blank
  // and $(id) in TK_LIBRARY would break the script or run something if the value got into it
  // unquoted.
  const Environment env{{"PATH", bin + ":/usr/bin:/bin"}, {"TK_LIBRARY", "/opt/tk 8.6/it's $(id)"},
                        {"HOME", dir.path()}};
  RestartFiles files = write_restart_script_in(tmp, {tool, tool_path}, {prog, "--elevated"}, 501, env);
  // Must come before the script runs: at its end the script looks for `watching` to decide whether
  // the files stay for the window.
  if (opts.watched) {
    EXPECT_TRUE(watch_restart_files(files));
  }
  // env -i clears the environment, so the locale of the machine running the tests cannot change
  // the script's wording; what a case wants set comes in through opts.settings, ahead of the
  // command.
  Strings argv{"/usr/bin/env", "-i", "PATH=" + bin + ":/usr/bin:/bin", "PF_FOLDER=" + files.folder};
  argv.insert(argv.end(), opts.settings.begin(), opts.settings.end());
  argv.insert(argv.end(), {"/bin/sh", files.script});
  r.status = testing::run_program(argv, &r.output);
  if (fs::exists(record)) r.program_record = lines_of(read_text(record));
  if (fs::exists(at_key)) r.at_key = read_text(at_key);
  r.folder_left = fs::exists(files.folder);
  if (r.folder_left)
    for (const auto& e : fs::directory_iterator(files.folder)) r.left.push_back(e.path().filename().string());
  std::sort(r.left.begin(), r.left.end());
  r.planted_env_ran = fs::exists(planted);
  // A watched run leaves files on purpose, and `tmp_folder` may lie outside `dir`, so the cleanup
  // is done here explicitly.
  remove_restart_files(files);
  return r;
}

TEST(AdminScript, RunsTheProgramThroughEachRouteAndRemovesItsFiles) {
  const std::string run_it = "exec \"$@\"\n";
  struct Case {
    AdminTool tool;
    std::string body;
  };
  // Each body does with its arguments what the real tool does: sudo takes NAME=VALUE words before
  // the command, as env does; su wants "root -c" and hands one text to a shell; pkexec runs its
  // arguments as they are.
  const std::vector<Case> routes = {
      {AdminTool::sudo, "exec /usr/bin/env \"$@\"\n"},
      {AdminTool::su, "[ \"$1\" = root ] && [ \"$2\" = -c ] || exit 99\nexec /bin/sh -c \"$3\"\n"},
      {AdminTool::pkexec, run_it},
  };
  for (const auto& route : routes) {
    // The names test a blank, a quote with a command substitution, letters outside ASCII and a "="
    // that could pass for a setting; with three tools that makes 12 runs.
    for (std::string folder : {"p q", "o'brien $(id)", "jürgen", "a=b"}) {
      SCOPED_TRACE(std::string(admin_tool_name(route.tool)) + " in " + folder);
      ScriptRun r = run_script(route.tool, route.body, folder, true);
      EXPECT_EQ(r.status, 0) << r.output;
      ASSERT_EQ(r.program_record.size(), 5u) << r.output;
      EXPECT_EQ(fs::path(r.program_record[0]).parent_path().filename().string(), folder);
      EXPECT_EQ(r.program_record[1], "--elevated");
      EXPECT_EQ(r.program_record[2], "501");
      EXPECT_EQ(fs::path(r.program_record[3]).filename().string(), "ready");
      // The user's Tk library is not passed on, and the user's env never ran.
      EXPECT_EQ(r.program_record[4], "");
      EXPECT_FALSE(r.planted_env_ran);
      EXPECT_EQ(r.at_key, "");
      EXPECT_FALSE(r.folder_left);
    }
  }
}

TEST(AdminScript, ACopyThatDoesNotComeUpLeavesTheReasonAndWaitsForAKey) {
  struct Case {
    const char* name;
    std::string sudo_body;
    bool program_runs;
    std::string failed;
  };
  // In the third case sudo works and the copy itself ends with 1 without writing `ready`; in the
  // others the copy never runs. The number in `failed` and in the message is the tool's exit
  // status, e.g. 127.
  const std::vector<Case> cases = {
      {"wrong password", "echo 'sudo: 3 incorrect password attempts' >&2\nexit 1\n", false, "1"},
      {"no right", "echo 'anna is not in the sudoers file.' >&2\nexit 1\n", false, "1"},
      {"program ends before its window", "exec /usr/bin/env \"$@\"\n", true, "1"},
      {"sudo cannot run", "exit 127\n", false, "127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRun r = run_script(AdminTool::sudo, c.sudo_body, "bin2", false);
    EXPECT_EQ(r.program_record.empty(), !c.program_runs);
    // At the key wait the reason is written and the script already gone.
    EXPECT_EQ(r.at_key, c.failed + "\nfailed\nstarted\n");
    EXPECT_NE(r.output.find("Pixelfund wurde nicht mit Administratorrechten gestartet (sudo endete "
                            "mit Status " + c.failed + ")."),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Weiter mit einer beliebigen Taste"), std::string::npos);
    EXPECT_FALSE(r.folder_left);
  }
}

TEST(AdminScript, AfterASuccessfulStartTheTerminalSaysSoAndNothingFails) {
  const std::string up = "Pixelfund laeuft jetzt mit Administratorrechten in einem eigenen Fenster.\n"
                         "Dieses Terminal-Fenster kann geschlossen werden, das Programm laeuft weiter.\n";
  struct Case {
    const char* name;
    ScriptOptions opts;
    Strings left;  // what stays for the window that still watches
  };
  const std::vector<Case> cases = {
      {"no window watches", {}, {}},
      // The window reads `ready` after the script has ended: the script
      // leaves it and the window's sign; the window removes them.
      {"a window watches", {{}, true, ""}, {"ready", "watching"}},
      // The window saw `ready` and stopped watching before the script ended.
      {"the window already left", {{}, true, "rm -f \"$PF_FOLDER/watching\"\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRun r = run_script(AdminTool::sudo, "exec /usr/bin/env \"$@\"\n", "p", true, "", c.opts);
    EXPECT_EQ(r.status, 0);
    // Compares the end of the output only. The min keeps the start offset from going below zero
    // when the output is shorter than the text; substr would throw there.
    EXPECT_EQ(r.output.substr(r.output.size() - std::min(r.output.size(), up.size() + 1)), "\n" + up)
        << r.output;
    for (const char* bad : {"nicht", "Status", "cannot", "nonexistent", "Taste"})
      EXPECT_EQ(r.output.find(bad), std::string::npos) << bad << " in " << r.output;
    EXPECT_EQ(r.at_key, "");
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.folder_left, !c.left.empty());
  }
}

TEST(AdminScript, AFailureIsWrittenOnlyWhereTheFolderStillIs) {
  // The window gave up and removed the folder while sudo still asked.
  ScriptOptions opts;
  opts.watched = true;
  // The copy deletes the folder before it ends with 1, so the script has no place left for
  // `failed` and must notice that instead of printing shell errors.
  opts.copy_tail = "rm -rf \"$PF_FOLDER\"\n";
  ScriptRun r = run_script(AdminTool::sudo, "exec /usr/bin/env \"$@\"\n", "p", false, "", opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Pixelfund wurde nicht mit Administratorrechten gestartet (sudo endete mit Status 1)."),
            std::string::npos)
      << r.output;
  for (const char* bad : {"cannot", "nonexistent", "No such", "rmdir", "rm:"})
    EXPECT_EQ(r.output.find(bad), std::string::npos) << bad << " in " << r.output;
  EXPECT_FALSE(r.folder_left);
  // With the window still waiting, the reason stays for it beside its sign.
  opts.copy_tail = "";
  // Here the tool ends with 1 before any copy runs. The script takes away itself and `started`, so
  // only `failed` and the window's `watching` remain.
  r = run_script(AdminTool::sudo, "exit 1\n", "p", false, "", opts);
  EXPECT_EQ(r.left, (Strings{"failed", "watching"}));
}

TEST(AdminScript, SaysWhichPasswordIsAskedForInTheTerminalsCharacterSet) {
  struct Case {
    AdminTool tool;
    Strings settings;
    std::string line;
  };
  const std::vector<Case> cases = {
      {AdminTool::sudo, {}, "Gefragt wird nach dem eigenen Passwort (sudo)."},
      {AdminTool::su, {"LANG=de_DE.UTF-8"}, "Gefragt wird nach dem Passwort von root (su)."},
      {AdminTool::pkexec, {"LANG=C"},
       "Gefragt wird nach dem Passwort eines Administrators (pkexec), in einem eigenen Fenster oder hier."},
  };
  // All three fail at once; the line about the password has to be there all the same. pkexec
  // itself gives 126 when its dialog is dismissed.
  const std::map<AdminTool, std::string> bodies{
      {AdminTool::sudo, "exit 1\n"}, {AdminTool::su, "exit 1\n"}, {AdminTool::pkexec, "exit 126\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(admin_tool_name(c.tool));
    ScriptRun r = run_script(c.tool, bodies.at(c.tool), "p", false, "", {c.settings, false, ""});
    EXPECT_NE(r.output.find("Pixelfund startet mit Administratorrechten. Bitte Passwort eingeben (die "
                            "Eingabe bleibt unsichtbar).\n" + c.line + "\n"),
              std::string::npos)
        << r.output;
  }
  // The same failure under a UTF-8 locale and under others: German letters
  // only where the terminal decodes UTF-8.
  const std::vector<std::pair<Strings, bool>> locales = {
      {{}, false},
      {{"LANG=C"}, false},
      {{"LANG=de_DE.ISO-8859-1"}, false},
      {{"LANG=de_DE.UTF-8"}, true},
      {{"LANG=C.utf8"}, true},
      {{"LANG=de_DE.UTF-8", "LC_ALL=C"}, false},
      {{"LANG=C", "LC_CTYPE=de_DE.UTF-8"}, true},
  };
  // LC_ALL outranks LC_CTYPE, which outranks LANG. So LANG=de_DE.UTF-8 with LC_ALL=C gives ASCII,
  // and LANG=C with LC_CTYPE=de_DE.UTF-8 gives umlauts. "C.utf8" counts as UTF-8 in that spelling
  // too.
  for (const auto& [settings, utf8] : locales) {
    SCOPED_TRACE(::testing::PrintToString(settings));
    ScriptRun r = run_script(AdminTool::sudo, "exit 1\n", "p", false, "", {settings, false, ""});
    const std::string text = utf8 ? "Das Programmfenster bleibt geöffnet, die Funde bleiben erhalten.\n"
                                     "Weiter mit einer beliebigen Taste … "
                                  : "Das Programmfenster bleibt geoeffnet, die Funde bleiben erhalten.\n"
                                    "Weiter mit einer beliebigen Taste ... ";
    EXPECT_NE(r.output.find(text), std::string::npos) << r.output;
    if (!utf8) {
      // unsigned char matters: where char is signed, a byte such as 0xC3 would be negative and
      // pass the comparison.
      for (unsigned char ch : r.output) ASSERT_LT(ch, 0x80) << r.output;
    }
  }
}

// Works per character, not per byte: "日本" is six bytes in UTF-8 and gives two question marks.
// Umlauts become two letters, and a character without a spelling of its own becomes "?".
TEST(AsciiSpelling, GermanLettersDashesAndQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"geöffnet", "geoeffnet"},
      {"Äpfel Öl Übel süß", "Aepfel Oel Uebel suess"},
      {"a – b …", "a - b ..."},
      {"„Abbrechen“", "\"Abbrechen\""},
      {"plain ASCII (sudo).", "plain ASCII (sudo)."},
      {"日本", "??"},
      {"é", "?"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ascii_spelling(in), want) << in;
}

TEST(AdminScript, RunsFromATemporaryFolderMountedNoexec) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  const std::string mnt = dir.file("noexec");
  ::mkdir(mnt.c_str(), 0755);
  const std::string mount = testing::find_program("mount"), umount = testing::find_program("umount");
  if (mount.empty() || umount.empty()) GTEST_SKIP() << "no mount";
  std::string out;
  if (testing::run_program({mount, "-t", "tmpfs", "-o", "noexec,size=1m", "tmpfs", mnt}, &out) != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << out;
  // The script file itself cannot be started there; through the shell, as
  // the terminal gets it, it runs.
  ScriptRun r = run_script(AdminTool::sudo, "exec /usr/bin/env \"$@\"\n", "p", true, mnt);
  // The second script serves only to show that the mount refuses direct execution; without a
  // failing start here the run above would prove nothing about noexec.
  RestartFiles probe = write_restart_script_in(mnt, {AdminTool::sudo, "/bin/true"}, {"/bin/true"}, 501, {});
  int direct = testing::run_program({probe.script});
  remove_restart_files(probe);
  // The mount goes before the checks and before `dir` is removed, which could not delete a folder
  // still in use as a mount point.
  EXPECT_EQ(testing::run_program({umount, mnt}), 0);
  EXPECT_NE(direct, 0);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.program_record.size(), 5u) << r.output;
  EXPECT_FALSE(r.folder_left);
}

TEST(AdminStart, TheSignIsANewFileAndTheSettingIsTaken) {
  TempDir dir;
  ::setenv("PIXELFUND_READY", dir.file("ready").c_str(), 1);
  // Taking reads the variable and removes it, so programs started later do not inherit it and a
  // second call finds nothing.
  auto path = take_admin_ready_path();
  EXPECT_EQ(std::getenv("PIXELFUND_READY"), nullptr);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir.file("ready"));
  EXPECT_FALSE(take_admin_ready_path().has_value());
  // The file is created exclusively: a second call fails on the existing one. The link below
  // points to a target that does not exist, and a plain create would follow it and make that file.
  EXPECT_TRUE(announce_admin_start(*path));
  EXPECT_TRUE(fs::exists(*path));
  // An existing file or a link is never written through.
  EXPECT_FALSE(announce_admin_start(*path));
  const std::string target = dir.file("target"), link = dir.file("link");
  fs::create_symlink(target, link);
  EXPECT_FALSE(announce_admin_start(link));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(announce_admin_start(dir.file("missing/ready")));
}

// bin_ serves both as the caller's PATH and, where a test passes it, as the folder searched; the
// two are separate inputs, and the difference is what some tests check.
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
    // USER and PATH are there to be left out: the expected vectors hold display and locale
    // settings only.
    return {{"PATH", bin_}, {"HOME", home_}, {"DISPLAY", ":0"}, {"LANG", "de_DE.UTF-8"}, {"USER", "anna"}};
  }
  TempDir dir_;
  std::string bin_, home_;
  const std::vector<std::string> tokens_{"/opt/p q/pixelfund", "--elevated"};
};

TEST_F(ElevateCommand, NoneWithoutPkexec) {
  auto env = base();
  EXPECT_FALSE(elevate_command_for(env, tokens_, dir_.file("empty") + ":" + home_));
  // A relative entry (the working folder) is not searched.
  std::string cwd = fs::current_path().string();
  // Standing in bin_, an empty entry or "." would find pkexec if relative entries were searched.
  // The old folder is restored before the check, as later tests share the process.
  ASSERT_EQ(::chdir(bin_.c_str()), 0);
  bool found = elevate_command_for(env, tokens_, ":.:bin").has_value();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_FALSE(found);
}

TEST_F(ElevateCommand, PkexecAndEnvOnTheCallersPathAreNeverUsed) {
  // The caller's PATH holds a pkexec and an env of the user's; the system
  // folders have neither here: no route (and the system's env where it is).
  auto env = base();
  EXPECT_FALSE(elevate_command_for(env, tokens_, dir_.file("empty")));
  const std::string system_bin = dir_.file("system");
  ::mkdir(system_bin.c_str(), 0755);
  make_program(system_bin + "/pkexec");
  // This folder has pkexec but no env, so env comes from /usr/bin/env and not from the one on the
  // caller's PATH.
  auto argv = *elevate_command_for(env, tokens_, system_bin);
  EXPECT_EQ(argv[0], system_bin + "/pkexec");
  EXPECT_EQ(argv[1], "/usr/bin/env");
  for (const auto& a : argv) EXPECT_EQ(a.find(bin_), std::string::npos) << a;
}

TEST_F(ElevateCommand, VectorWithDisplaySettingsAndTokensUnquoted) {
  auto env = base();
  // Nothing is quoted, since each element is one argument and no shell reads the vector; the blank
  // in the path stays.
  EXPECT_EQ(*elevate_command_for(env, tokens_, bin_),
            (std::vector<std::string>{bin_ + "/pkexec", bin_ + "/env", "DISPLAY=:0", "LANG=de_DE.UTF-8",
                                      "/opt/p q/pixelfund", "--elevated"}));
  env["LC_ALL"] = "C";
  env["XAUTHORITY"] = "/run/user/1000/xauth";
  // The file in the home folder exists as well, but a set XAUTHORITY wins.
  testing::write_file(home_ + "/.Xauthority", testing::to_bytes("cookie"));
  EXPECT_EQ(*elevate_command_for(env, tokens_, bin_),
            (std::vector<std::string>{bin_ + "/pkexec", bin_ + "/env", "DISPLAY=:0",
                                      "XAUTHORITY=/run/user/1000/xauth", "LANG=de_DE.UTF-8", "LC_ALL=C",
                                      "/opt/p q/pixelfund", "--elevated"}));
}

TEST_F(ElevateCommand, XauthorityFromHomeOnlyWhenUnsetAndFilePresent) {
  auto env = base();
  auto without = *elevate_command_for(env, tokens_, bin_);
  for (const auto& a : without) EXPECT_NE(a.rfind("XAUTHORITY=", 0), 0u) << a;
  testing::write_file(home_ + "/.Xauthority", testing::to_bytes("cookie"));
  auto with = *elevate_command_for(env, tokens_, bin_);
  ASSERT_GE(with.size(), 4u);
  EXPECT_EQ(with[3], "XAUTHORITY=" + home_ + "/.Xauthority");
}

TEST_F(ElevateCommand, ProgramPathWithEqualsSignStartsThroughAShell) {
  const std::vector<std::string> tokens{"/opt/a=b/pixelfund", "--elevated"};
  EXPECT_EQ(*elevate_command_for(base(), tokens, bin_),
            (std::vector<std::string>{bin_ + "/pkexec", bin_ + "/env", "DISPLAY=:0", "LANG=de_DE.UTF-8",
                                      "/bin/sh", "-c", "exec \"$0\" \"$@\"", "/opt/a=b/pixelfund",
                                      "--elevated"}));

  // Run as pkexec would run it (the vector less pkexec), with the real env:
  // the program starts with its argument and the settings.
  if (!fs::exists("/usr/bin/env") || !fs::exists("/bin/sh")) GTEST_SKIP() << "no /usr/bin/env or /bin/sh";
  ::unlink((bin_ + "/env").c_str());
  // env takes a word with "=" for a setting, so without the shell the program would not start from
  // the first two folders. "p q" has no "=" and starts directly.
  for (std::string folder : {"a=b", "DISPLAY=x", "p q"}) {
    std::string prog = dir_.file(folder) + "/pixelfund";
    std::string record = dir_.file("record");
    fs::create_directories(dir_.file(folder));
    make_program(prog, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" \"$DISPLAY\" > '" + record + "'\n");
    fs::remove(record);
    auto argv = *elevate_command_for(base(), {prog, "--elevated"}, bin_);
    ASSERT_EQ(argv[1], "/usr/bin/env");
    argv.erase(argv.begin());
    EXPECT_EQ(testing::run_program(argv), 0) << folder;
    ASSERT_TRUE(fs::exists(record)) << folder << ": the program did not start";
    EXPECT_EQ(read_text(record), prog + "\n--elevated\n:0\n") << folder;
  }
}

TEST_F(ElevateCommand, EnvFallsBackToUsrBinEnv) {
  ::unlink((bin_ + "/env").c_str());
  auto argv = *elevate_command_for(base(), tokens_, bin_);
  EXPECT_EQ(argv[1], "/usr/bin/env");
}

}  // namespace
}  // namespace pixelfund
