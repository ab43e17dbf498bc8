// The administrator restart: the question, the restart through a terminal
// window (stand-in terminals running the real command too), every failure
// box, the refusal while busy and the signals that close the window on the
// fake window; the header button, the window that answers no Tk send
// request, a whole restart from the header button to the window's end and
// the administrator copy's sign on the real one.
#include <atomic>
#include <csignal>
#include <iterator>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "system/privileges_restart.h"
#include "tests/app/workflow_support.h"
#include "tests/support/programs.h"
#include "ui/window.h"

namespace pixelfund::app::testing {
namespace {

using pixelfund::testing::find_program;
using pixelfund::testing::run_program;
using Strings = std::vector<std::string>;

namespace fs = std::filesystem;

// is_empty throws when the path is missing, so a test also fails if the folder itself was deleted
// along with the script's files.
bool folder_empty(const std::string& dir) {
  return fs::is_empty(dir);
}

// The window has done its part of the clean-up: its sign is gone, and a
// restart folder is left only while its script still runs (`started`).
bool only_running_scripts_left(const std::string& dir) {
  for (const auto& f : fs::directory_iterator(dir)) {
    if (fs::exists(f.path() / "watching")) return false;
    if (!fs::exists(f.path() / "started")) return false;
  }
  return true;
}

// What the script does at its end: its own files go, and the rest where no
// window watches any more.
void script_ends(const RestartFiles& f) {
  fs::remove(f.script);
  fs::remove(f.started);
  if (!fs::exists(f.watching)) remove_restart_files(f);
}

// The restart's services: a route, a script in a folder of the test's own,
// a terminal that only records its call.
struct RestartServices {
  std::vector<Strings> terminal_calls;
  int scripts_written = 0;
  std::optional<AdminRoute> route = AdminRoute{AdminTool::sudo, "/usr/bin/sudo"};
  // Every route the system has, in their order (none: no other is offered).
  std::vector<AdminRoute> routes;
  RestartFiles files;
  std::string temp;
  CommandResult answer;

  void set_up(WorkflowEnv& env, pixelfund::testing::TempDir& tmp) {
    temp = tmp.file("temp");
    fs::create_directory(temp);
    env.admin_route = [this] { return route; };
    env.admin_routes = [this] { return routes; };
    env.write_restart_script = [this](const AdminRoute& r) {
      ++scripts_written;
      files = write_restart_script_in(temp, r, {"/opt/pf/bin/pixelfund", "--elevated"}, 1000, {});
      return files;
    };
    env.run_terminal = [this](const Strings& argv) {
      terminal_calls.push_back(argv);
      return answer;
    };
    env.restart_start_wait = std::chrono::milliseconds(400);
    env.restart_login_wait = std::chrono::milliseconds(2000);
    answer.ran = true;
    answer.exit_status = 0;
  }
  static void touch(const std::string& path, const std::string& text = "") {
    std::ofstream(path) << text;
  }
};

// The restart on the fake window.
class Restart : public FakeWindowTest, protected RestartServices {
 protected:
  void SetUp() override {
    FakeWindowTest::SetUp();
    set_up(env, tmp);
  }
  bool window_gone() { return win->closed > 0; }
};

// The restart's header button and the real window's end.
class RestartWindow : public WorkflowTest, protected RestartServices {
 protected:
  void SetUp() override { set_up(env, tmp); }
  bool window_gone() { return !in->root_exists(); }
};

TEST_F(Restart, TheWindowClosesOnlyOnceTheAdministratorCopyIsUp) {
  answer_yes = true;
  build();
  add_find(carve_find(0, 4096, "jpg"));
  flow->ask_elevate();
  ASSERT_EQ(dialogs_of("yesno").size(), 1u);
  EXPECT_EQ(dialogs_of("yesno")[0].title, "Administratorrechte");
  EXPECT_EQ(dialogs_of("yesno")[0].text,
            "Um Speicherkarten und Laufwerke direkt zu lesen, braucht das Programm "
            "Administratorrechte.\n\nJetzt mit Passwort anmelden?\n\n(Nein = ohne Rechte weiter, "
            "dann nur Image-Dateien)");
  ASSERT_EQ(terminal_calls.size(), 1u);
  EXPECT_EQ(terminal_calls[0], terminal_command(files.script));
  EXPECT_EQ(win->status, "Ein Terminal-Fenster öffnet sich – dort bitte das Passwort eingeben.");
  // The script runs, the password is being typed: the window waits, longer
  // than the wait for the script to start.
  touch(files.started);
  wait_ms(900);
  EXPECT_FALSE(window_gone());
  // A second press does not start a second restart.
  flow->elevate();
  EXPECT_EQ(terminal_calls.size(), 1u);
  EXPECT_EQ(win->status, "Der Neustart wartet noch auf die Anmeldung im Terminal-Fenster.");
  touch(files.ready);
  ASSERT_TRUE(pump_until([&] { return window_gone(); }, 5));
  // The script has not ended yet: it removes the folder at its end.
  EXPECT_TRUE(only_running_scripts_left(temp));
  EXPECT_FALSE(folder_empty(temp));
  script_ends(files);
  EXPECT_TRUE(folder_empty(temp));
  EXPECT_TRUE(dialogs_of("error").empty());
}

TEST_F(RestartWindow, QuestionNoChangesNothing) {
  build();
  flow->ask_elevate();
  EXPECT_EQ(scripts_written, 0);
  EXPECT_TRUE(terminal_calls.empty());
  EXPECT_TRUE(app->admin_button().valid());
}

TEST_F(Restart, TerminalFailuresShowTheirBoxAndLeaveNoScript) {
  build();
  struct Case {
    const char* name;
    CommandResult result;
    const char* title;
    std::string text;
  };
  // A result with neither ran nor not_found set shows its error text as it is. With not_found the
  // box gives a hint naming the missing program instead. With ran and a nonzero status, err is
  // appended without its outer blanks, so "  \n Kein Display \n" becomes "Kein Display", and
  // nothing is appended if err is blank throughout.
  CommandResult not_run;
  not_run.error = "x-terminal-emulator konnte nicht gestartet werden: Permission denied";
  CommandResult missing;
  missing.not_found = true;
  missing.error = "x-terminal-emulator konnte nicht gestartet werden: No such file or directory";
  CommandResult failed;
  failed.ran = true;
  failed.exit_status = 1;
  failed.err = "  \n Kein Display \n";
  CommandResult failed_quietly;
  failed_quietly.ran = true;
  failed_quietly.exit_status = 2;
  failed_quietly.err = " \n\t";
  const std::string fixed =
      "Das Terminal-Fenster konnte nicht geöffnet werden. Das Programm läuft normal weiter.\n\n"
      "Alternativ im Terminal mit 'sudo' starten.";
  const std::vector<Case> cases = {
      {"not run", not_run, "Fehler",
       "Terminal konnte nicht geöffnet werden:\nx-terminal-emulator konnte nicht gestartet werden: "
       "Permission denied"},
      {"no terminal program", missing, "Fehler",
       "Terminal konnte nicht geöffnet werden:\nKein Terminal-Programm gefunden (" +
           terminal_command("x")[0] +
           " ist nicht installiert). Alternativ das Programm im Terminal mit 'sudo' starten."},
      {"exit status with text", failed, "Terminal nicht geöffnet", fixed + "\n\nKein Display"},
      {"exit status, blank output", failed_quietly, "Terminal nicht geöffnet", fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_calls.clear();
    answer = c.result;
    flow->elevate();
    ASSERT_EQ(dialogs_of("error").size(), 1u);
    EXPECT_EQ(dialogs_of("error")[0].title, c.title);
    EXPECT_EQ(dialogs_of("error")[0].text, c.text);
    EXPECT_TRUE(folder_empty(temp));
    // Lasts longer than the 400 ms start wait, so a wait left running by the failed attempt would
    // have come to its end before the window is checked.
    wait_ms(450);
    EXPECT_FALSE(window_gone());
  }
}

TEST_F(Restart, WhenTheCopyDoesNotComeUpTheWindowStaysAndSaysWhy) {
  build();
  const std::string head = "Pixelfund wurde nicht mit Administratorrechten gestartet: ";
  const std::string tail = "\n\nDas Programm läuft normal weiter, die Funde bleiben erhalten.";
  struct Case {
    const char* name;
    std::function<void(const RestartFiles&)> script;  // what the script does, at once
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"wrong password or no right",
       [](const RestartFiles& f) { touch(f.started); touch(f.failed, "1\n"); },
       "sudo endete mit Status 1 (falsches Passwort, Eingabe abgebrochen oder keine Berechtigung). "
       "Die Meldung steht im Terminal-Fenster."},
      {"terminal closed", [](const RestartFiles& f) { touch(f.started); touch(f.failed, "hup\n"); },
       "Das Terminal-Fenster wurde geschlossen, bevor das Programm startete."},
      {"script ended and removed its files",
       [](const RestartFiles& f) { remove_restart_files(f); },
       "Das Start-Skript endete, ohne dass das Programm mit Administratorrechten startete."},
      {"script never ran", [](const RestartFiles&) {},
       "Das Terminal-Fenster hat das Start-Skript nicht ausgeführt."},
      {"no login in time", [](const RestartFiles& f) { touch(f.started); },
       "Im Terminal-Fenster kam innerhalb von 2 Sekunden keine Anmeldung zustande."},
  };
  add_find(carve_find(0, 4096, "jpg"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_calls.clear();
    flow->elevate();
    ASSERT_TRUE(flow->restart_waiting());
    c.script(files);
    ASSERT_TRUE(pump_until([&] { return !flow->restart_waiting(); }, 10));
    ASSERT_EQ(dialogs_of("error").size(), 1u);
    EXPECT_EQ(dialogs_of("error")[0].title, "Neustart nicht gelungen");
    EXPECT_EQ(dialogs_of("error")[0].text, head + c.reason + tail);
    EXPECT_EQ(win->status, "Neustart mit Administratorrechten nicht gelungen.");
    EXPECT_FALSE(window_gone());
    EXPECT_EQ(session->items().size(), 1u);
    EXPECT_TRUE(only_running_scripts_left(temp));
    if (fs::exists(files.folder)) script_ends(files);
    EXPECT_TRUE(folder_empty(temp));
  }
  // And the next attempt starts anew.
  flow->elevate();
  EXPECT_TRUE(flow->restart_waiting());
}

TEST_F(Restart, WithoutSudoSuOrPkexecIsOfferedAndWithoutAnyNothingStarts) {
  build();
  struct Case {
    AdminTool tool;
    std::string question;
  };
  const std::vector<Case> cases = {
      {AdminTool::su, "sudo ist auf diesem System nicht installiert.\n\nStattdessen mit su neu starten? "
                      "Dann wird das Passwort von root verlangt."},
      {AdminTool::pkexec, "sudo ist auf diesem System nicht installiert.\n\nStattdessen mit pkexec neu "
                          "starten? Dann wird das Passwort eines Administrators verlangt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(admin_tool_name(c.tool));
    route = AdminRoute{c.tool, std::string("/usr/bin/") + admin_tool_name(c.tool)};
    dialog_calls.clear();
    terminal_calls.clear();
    // The same route is tried twice: after No the question has been asked but no terminal opened,
    // after Yes the restart goes on to the terminal.
    answer_yes = false;
    flow->elevate();
    ASSERT_EQ(dialogs_of("yesno").size(), 1u);
    EXPECT_EQ(dialogs_of("yesno")[0].text, c.question);
    EXPECT_TRUE(terminal_calls.empty());
    answer_yes = true;
    flow->elevate();
    ASSERT_EQ(terminal_calls.size(), 1u);
    EXPECT_NE(std::ifstream(files.script).peek(), EOF);
    touch(files.started);
    // Here the status has no newline behind it, unlike in the test before; both forms are read as
    // 1. The message has to name the tool of the route instead of sudo.
    touch(files.failed, "1");
    ASSERT_TRUE(pump_until([&] { return !flow->restart_waiting(); }, 10));
    EXPECT_NE(dialogs_of("error").back().text.find(std::string(admin_tool_name(c.tool)) + " endete mit Status 1"),
              std::string::npos);
  }
  route.reset();
  dialog_calls.clear();
  terminal_calls.clear();
  flow->elevate();
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Fehler");
  EXPECT_EQ(dialogs_of("error")[0].text,
            "Admin-Start nicht möglich:\nAuf diesem System ist weder sudo noch su noch pkexec installiert.");
  EXPECT_TRUE(terminal_calls.empty());
}

TEST_F(Restart, ARefusedRouteOffersTheNextOnePkexecBeforeSu) {
  build();
  routes = {{AdminTool::sudo, "/usr/bin/sudo"}, {AdminTool::pkexec, "/usr/bin/pkexec"}, {AdminTool::su, "/bin/su"}};
  const std::string head = "Pixelfund wurde nicht mit Administratorrechten gestartet: ";
  answer_yes = true;
  flow->elevate();
  ASSERT_EQ(terminal_calls.size(), 1u);
  // sudo refuses: pkexec is offered, and taken.
  touch(files.started);
  touch(files.failed, "1\n");
  ASSERT_TRUE(pump_until([&] { return dialogs_of("yesno").size() == 1u; }, 10));
  EXPECT_EQ(dialogs_of("yesno")[0].title, "Neustart nicht gelungen");
  EXPECT_EQ(dialogs_of("yesno")[0].text,
            head + "sudo endete mit Status 1 (falsches Passwort, Eingabe abgebrochen oder keine Berechtigung). "
                   "Die Meldung steht im Terminal-Fenster.\n\nStattdessen mit pkexec neu starten? Dann wird "
                   "das Passwort eines Administrators verlangt.");
  ASSERT_TRUE(flow->restart_waiting());
  ASSERT_EQ(terminal_calls.size(), 2u);
  EXPECT_NE(std::ifstream(files.script).peek(), EOF);
  std::string text((std::istreambuf_iterator<char>(std::ifstream(files.script).rdbuf())), {});
  EXPECT_NE(text.find("/usr/bin/pkexec /usr/bin/env"), std::string::npos) << text;
  // pkexec refused too: su, said as root's password; answered no.
  answer_yes = false;
  touch(files.started);
  touch(files.failed, "126\n");
  ASSERT_TRUE(pump_until([&] { return dialogs_of("yesno").size() == 2u; }, 10));
  EXPECT_NE(dialogs_of("yesno")[1].text.find("pkexec endete mit Status 126"), std::string::npos);
  EXPECT_NE(dialogs_of("yesno")[1].text.find("Stattdessen mit su neu starten? Dann wird das Passwort von root "
                                             "verlangt."),
            std::string::npos);
  EXPECT_FALSE(flow->restart_waiting());
  EXPECT_EQ(terminal_calls.size(), 2u);
  EXPECT_TRUE(dialogs_of("error").empty());
  // A terminal closed is no refusal: the plain failure box.
  dialog_calls.clear();
  flow->elevate();
  touch(files.started);
  touch(files.failed, "hup\n");
  ASSERT_TRUE(pump_until([&] { return !flow->restart_waiting(); }, 10));
  EXPECT_TRUE(dialogs_of("yesno").empty());
  EXPECT_EQ(dialogs_of("error").size(), 1u);
}

TEST_F(Restart, WithoutATerminalProgramPkexecRunsTheScriptWithoutOne) {
  std::vector<Strings> calls;
  CommandResult no_terminal;
  no_terminal.not_found = true;
  CommandResult running;
  running.detached = true;
  env.run_terminal = [&](const Strings& argv) {
    calls.push_back(argv);
    return argv[0] == "/bin/sh" ? running : no_terminal;
  };
  build();
  add_find(carve_find(0, 4096, "jpg"));
  struct Case {
    const char* name;
    std::vector<AdminRoute> routes;
    bool asked;  // sudo is the route: pkexec is offered first
  };
  const std::vector<Case> cases = {
      {"sudo and pkexec", {{AdminTool::sudo, "/usr/bin/sudo"}, {AdminTool::pkexec, "/usr/bin/pkexec"}}, true},
      {"pkexec alone", {{AdminTool::pkexec, "/usr/bin/pkexec"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes = c.routes;
    route = c.routes.front();
    calls.clear();
    dialog_calls.clear();
    answer_yes = true;
    flow->elevate();
    const auto questions = dialogs_of("yesno");
    ASSERT_EQ(questions.size(), 1u);  // sudo missing, or no terminal
    if (c.asked) {
      EXPECT_EQ(questions[0].text.rfind("Kein Terminal-Programm gefunden (" + terminal_command("x")[0] +
                                            " ist nicht installiert).\n\nStattdessen mit pkexec neu starten?",
                                        0),
                0u)
          << questions[0].text;
    }
    ASSERT_TRUE(flow->restart_waiting());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (Strings{"/bin/sh", files.script}));
    EXPECT_EQ(win->status,
              "Ein Anmeldefenster öffnet sich – dort bitte das Passwort eines Administrators eingeben.");
    std::string text((std::istreambuf_iterator<char>(std::ifstream(files.script).rdbuf())), {});
    EXPECT_NE(text.find("/usr/bin/pkexec /usr/bin/env"), std::string::npos);
    // A refusal names no terminal window.
    touch(files.started);
    touch(files.failed, "126\n");
    ASSERT_TRUE(pump_until([&] { return !flow->restart_waiting(); }, 10));
    ASSERT_EQ(dialogs_of("error").size(), 1u);
    EXPECT_NE(dialogs_of("error")[0].text.find("pkexec endete mit Status 126 (falsches Passwort, Eingabe "
                                               "abgebrochen oder keine Berechtigung).\n\n"),
              std::string::npos)
        << dialogs_of("error")[0].text;
    script_ends(files);
    EXPECT_TRUE(folder_empty(temp));
  }
}

// A SIGTERM or SIGHUP that reaches the program: the handler only notes it,
// and the next tick of the queue poll closes the window as its close box
// does, once.
class StopSignal : public FakeWindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, ClosesTheWindowAsItsCloseBoxDoes) {
  build();
  add_find(carve_find(0, 4096, "jpg"));
  ASSERT_EQ(::raise(GetParam()), 0);
  EXPECT_EQ(win->closed, 0);
  ASSERT_TRUE(pump_until([&] { return win->closed > 0; }, 5));
  wait_ms(250);
  EXPECT_EQ(win->closed, 1);
}

INSTANTIATE_TEST_SUITE_P(TermAndHup, StopSignal, ::testing::Values(SIGTERM, SIGHUP));

TEST_F(Restart, ScriptThatCannotBeWrittenStopsBeforeTheTerminal) {
  // The real script writer, into a temporary folder that is not there.
  env.write_restart_script = [](const AdminRoute& r) { return pixelfund::write_restart_script(r); };
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may change the string that getenv returned. TMPDIR is put back before
  // the first ASSERT, so a failure cannot leave later tests with a temporary folder that does not
  // exist.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.file("no-such-folder").c_str(), 1);
  build();
  flow->elevate();
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Fehler");
  EXPECT_EQ(dialogs_of("error")[0].text.rfind("Admin-Start nicht möglich:\n", 0), 0u);
  EXPECT_GT(dialogs_of("error")[0].text.size(), std::string("Admin-Start nicht möglich:\n").size());
  EXPECT_TRUE(terminal_calls.empty());
}

TEST_F(Restart, NoRestartWhileAScanOrARecoveryRuns) {
  build();
  set_busy(true);
  flow->elevate();
  ASSERT_EQ(dialogs_of("warning").size(), 1u);
  EXPECT_EQ(dialogs_of("warning")[0].title, "Neustart nicht möglich");
  EXPECT_TRUE(terminal_calls.empty());
  EXPECT_EQ(scripts_written, 0);
  set_busy(false);
}

TEST_F(Restart, AWindowClosedWhileItWaitsLeavesNoScript) {
  build();
  flow->elevate();
  ASSERT_TRUE(flow->restart_waiting());
  EXPECT_FALSE(folder_empty(temp));
  unbuild();
  EXPECT_TRUE(folder_empty(temp));
}

// The real terminal command with stand-in terminal emulators, route
// programs and administrator copies in a folder of their own; the real
// restart script in a temporary folder of the test's own. On the fake
// window (RestartTerminal) or the real one (RestartTerminalWindow: the
// header button of a running window, the administrator copy's window).
template <class Window>
class RestartTerminalOn : public Window {
 protected:
  std::string bin, temp, prog;
  void SetUp() override {
    Window::SetUp();
    bin = this->tmp.file("bin");
    temp = this->tmp.file("temp");
    prog = this->tmp.file("pixelfund");
    fs::create_directory(bin);
    fs::create_directory(temp);
    WorkflowEnv& env = this->env;
    env.admin_route = [this] { return AdminRoute{AdminTool::sudo, bin + "/sudo"}; };
    env.admin_routes = [this] { return std::vector<AdminRoute>{{AdminTool::sudo, bin + "/sudo"}}; };
    env.write_restart_script = [this](const AdminRoute& r) {
      return write_restart_script_in(temp, r, {prog, "--elevated"}, 1000,
                                     {{"PATH", "/usr/bin:/bin"}});
    };
    env.run_terminal = [this](const Strings& argv) { return open_terminal(argv, bin); };
    env.restart_start_wait = std::chrono::milliseconds(1500);
  }
  static void program(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  void emulator(const std::string& body) { program(bin + "/" + terminal_command("x")[0], body); }
};

class RestartTerminal : public RestartTerminalOn<FakeWindowTest> {
 protected:
  bool window_gone() { return win->closed > 0; }
};
class RestartTerminalWindow : public RestartTerminalOn<WorkflowTest> {};

TEST_F(RestartTerminalWindow, TheTerminalRunsTheScriptThroughTheShellAndTheWindowClosesOnceTheCopyIsUp) {
  // The terminal records its arguments and runs the command after "-e";
  // sudo lets the command run; the copy gives its sign and stays a while.
  emulator("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nshift\nexec \"$@\"\n");
  program(bin + "/sudo", "exec /usr/bin/env \"$@\"\n");
  program(prog, ": > \"$PIXELFUND_READY\"\nsleep 3\n");
  auto restart_once = [&] {
    startup_state.emplace(state);
    in.emplace();
    ui::WindowEnv wenv;
    wenv.is_root = [] { return false; };
    wenv.user_home = [this] { return home; };
    auto dialogs = std::make_unique<FakeDialogs>(&dialog_calls, &file_answers);
    // The header button, pressed once the window runs.
    in->after(100, [this] { in->call({".header.admin", "invoke"}); });
    int status = ui::run_window_in(*in, {"--no-elevate"}, wenv, std::move(dialogs),
                                   [this](ui::WorkflowWindow& w, ScanSession& s) {
                                     return std::make_unique<Workflow>(w, s, env);
                                   });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(dialog_calls.empty());
    std::string args;
    std::getline(std::ifstream(bin + "/args"), args, '\0');
    EXPECT_EQ(args.rfind("-e\n/bin/sh\n" + temp + "/pixelfund-admin-", 0), 0u) << args;
    EXPECT_EQ(args.substr(args.size() - std::string("/pixelfund-admin.command\n").size()),
              "/pixelfund-admin.command\n");
    // The script, still waiting for the copy, removes the folder at its end.
    EXPECT_TRUE(only_running_scripts_left(temp));
    for (int i = 0; i < 100 && !folder_empty(temp); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(folder_empty(temp));
  };
  restart_once();

  // A temporary folder mounted noexec: the shell still runs the script.
  const std::string mount = find_program("mount"), umount = find_program("umount");
  temp = tmp.file("noexec");
  fs::create_directory(temp);
  std::string out;
  if (::geteuid() != 0 || mount.empty() || umount.empty() ||
      run_program({mount, "-t", "tmpfs", "-o", "noexec,size=1m", "tmpfs", temp}, &out) != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << out;
  // Unmounted once the script that the terminal still runs has ended.
  struct Unmount {
    std::string umount, dir;
    ~Unmount() {
      for (int i = 0; i < 100; ++i) {
        if (run_program({umount, dir}) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      run_program({umount, "-l", dir});
    }
  } unmount{umount, temp};
  restart_once();
}

TEST_F(RestartTerminal, ATerminalThatEndsWithoutTheCopyKeepsTheWindowAndLeavesNoScript) {
  // The terminal keeps the script's input open a while, as a window does
  // while it waits for a key.
  const std::string run_script = "shift\nsleep 3 | \"$@\"\n";
  struct Case {
    const char* name;
    std::string terminal, sudo, copy, reason;
  };
  const std::vector<Case> cases = {
      {"terminal ends at once", "exit 0\n", "exit 0\n", "exit 0\n",
       "Das Terminal-Fenster hat das Start-Skript nicht ausgeführt."},
      {"sudo missing from the script's view", run_script, "exit 127\n", "exit 0\n",
       "sudo endete mit Status 127"},
      {"wrong password", run_script, "echo 'sudo: 3 incorrect password attempts' >&2\nexit 1\n",
       "exit 0\n", "sudo endete mit Status 1"},
      {"copy ends before its window", run_script, "exec /usr/bin/env \"$@\"\n",
       "echo 'no display' >&2\nexit 1\n", "sudo endete mit Status 1"},
  };
  build();
  add_find(carve_find(0, 4096, "jpg"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator(c.terminal);
    program(bin + "/sudo", c.sudo);
    program(prog, c.copy);
    dialog_calls.clear();
    flow->elevate();
    ASSERT_TRUE(flow->restart_waiting());
    ASSERT_TRUE(pump_until([&] { return !flow->restart_waiting(); }, 20));
    ASSERT_EQ(dialogs_of("error").size(), 1u);
    EXPECT_EQ(dialogs_of("error")[0].title, "Neustart nicht gelungen");
    EXPECT_NE(dialogs_of("error")[0].text.find(c.reason), std::string::npos)
        << dialogs_of("error")[0].text;
    EXPECT_FALSE(window_gone());
    EXPECT_EQ(session->items().size(), 1u);
    EXPECT_TRUE(only_running_scripts_left(temp));
  }
  // The script still running its key wait removes its files at its end too:
  // nothing is left once the terminals have ended.
  wait_ms(3500);
  EXPECT_TRUE(folder_empty(temp));
}


// The terminal window is closed while sudo still asks for the password: the
// script's shell and sudo get the hangup of their terminal, and the window
// learns it from the script's sign at once, not after its wait for the
// login, and says why. The terminal is a real pseudo-terminal (script(1))
// that the stand-in emulator keeps open; closing it is its program ending,
// or a hangup of the terminal's processes as a closing window sends it.
TEST_F(RestartTerminal, AClosedTerminalIsReportedAtOnceNotAfterTheLoginWait) {
  const std::string script_tool = find_program("script");
  if (script_tool.empty()) GTEST_SKIP() << "script (util-linux) is not installed";
  // The terminal program's process id, and the process group of the
  // script's shell (the terminal's session) once sudo asks.
  const std::string terminal_pid = bin + "/terminal-pid", asking = bin + "/asking";
  program(bin + "/pty", "echo $$ > '" + terminal_pid + "'\nSHELL=/bin/sh exec '" + script_tool +
                           "' -qfec '/bin/sh \"$PF_SCRIPT\"' /dev/null\n");
  // Its input stays open until the test ends the program that holds it.
  const std::string holder_pid = bin + "/holder-pid";
  emulator("shift\n( /bin/sh -c 'echo $$ > \"$0\"; exec sleep 60' '" + holder_pid + "' | PF_SCRIPT=\"$2\" '" + bin +
           "/pty' ) </dev/null >/dev/null 2>&1 &\n");
  // sudo notes its process group, asks, and gives up where its input ends
  // (a closed terminal may end it before the hangup comes).
  program(bin + "/sudo", "read -r _ _ _ _ pgid _ < /proc/$$/stat\necho \"$pgid\" > '" + asking +
                             ".new'\nmv '" + asking + ".new' '" + asking + "'\nprintf 'Password: '\n"
                             "read -r password || exit 1\nexec /usr/bin/env \"$@\"\n");
  program(prog, ": > \"$PIXELFUND_READY\"\n");
  env.restart_login_wait = std::chrono::seconds(60);
  build();
  add_find(carve_find(0, 4096, "jpg"));
  auto read_number = [](const std::string& path) {
    std::string text;
    std::getline(std::ifstream(path), text);
    return static_cast<pid_t>(std::atol(text.c_str()));
  };
  struct Case {
    const char* name;
    std::function<void()> close;
  };
  const std::vector<Case> cases = {
      {"the terminal program ends", [&] { ::kill(read_number(terminal_pid), SIGKILL); }},
      {"the terminal hangs up its processes", [&] { ::kill(-read_number(asking), SIGHUP); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(asking);
    fs::remove(terminal_pid);
    fs::remove(holder_pid);
    dialog_calls.clear();
    flow->elevate();
    ASSERT_TRUE(flow->restart_waiting());
    ASSERT_TRUE(pump_until([&] { return fs::exists(asking); }, 20)) << "sudo did not ask";
    ASSERT_GT(read_number(asking), 1);
    ASSERT_GT(read_number(terminal_pid), 1);
    wait_ms(300);
    ASSERT_TRUE(flow->restart_waiting());
    const auto closed = std::chrono::steady_clock::now();
    c.close();
    ASSERT_TRUE(pump_until([&] { return !flow->restart_waiting(); }, 20));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    EXPECT_LT(took, 2.0);
    ASSERT_EQ(dialogs_of("error").size(), 1u);
    EXPECT_EQ(dialogs_of("error")[0].title, "Neustart nicht gelungen");
    EXPECT_NE(dialogs_of("error")[0].text.find("Das Terminal-Fenster wurde geschlossen, bevor das Programm "
                                               "startete."),
              std::string::npos)
        << dialogs_of("error")[0].text;
    EXPECT_EQ(win->status, "Neustart mit Administratorrechten nicht gelungen.");
    EXPECT_FALSE(window_gone());
    EXPECT_EQ(session->items().size(), 1u);
    // The script's trap removed its files, the window the rest.
    EXPECT_TRUE(pump_until([&] { return folder_empty(temp); }, 5));
    ASSERT_TRUE(pump_until([&] { return fs::exists(holder_pid); }, 5));
    ::kill(read_number(holder_pid), SIGKILL);
  }
}
TEST_F(RestartTerminalWindow, TheAdministratorCopyGivesItsSignOnceItsWindowIsBuilt) {
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "--elevated" : "no switch");
    const std::string sign = temp + "/ready";
    fs::remove(sign);
    int asked = 0;
    startup_state.emplace(state);
    in.emplace();
    ui::WindowEnv wenv;
    wenv.is_root = [] { return true; };
    wenv.user_home = [this] { return home; };
    wenv.take_ready_path = [&] {
      ++asked;
      return std::optional<std::string>(sign);
    };
    // Looked at from the running window's event loop (again while the
    // machine is too busy for the sign to be there yet, at most 5 s).
    bool sign_while_running = false;
    int looks = 0;
    std::function<void()> look = [&] {
      const bool up = in->call({"winfo", "exists", ".header"}).str() == "1";
      sign_while_running = up && fs::exists(sign);
      if (sign_while_running || !elevated || ++looks >= 25) {
        in->call({"destroy", "."});
      } else {
        in->after(200, look);
      }
    };
    in->after(200, look);
    ui::run_window_in(*in, {elevated ? "--elevated" : "--no-elevate"}, wenv,
                      std::make_unique<FakeDialogs>(&dialog_calls, &file_answers));
    EXPECT_EQ(asked, elevated ? 1 : 0);
    EXPECT_EQ(sign_while_running, elevated);
  }
}

TEST_F(RestartTerminal, AFailingTerminalOrNoneAtAllShowsItsBox) {
  emulator("echo 'cannot open display: :0' >&2\nexit 1\n");
  build();
  flow->elevate();
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Terminal nicht geöffnet");
  EXPECT_EQ(dialogs_of("error")[0].text,
            "Das Terminal-Fenster konnte nicht geöffnet werden. Das Programm läuft normal "
            "weiter.\n\nAlternativ im Terminal mit 'sudo' starten.\n\ncannot open display: :0");
  EXPECT_TRUE(folder_empty(temp));
  // No terminal program at all.
  fs::remove(bin + "/" + terminal_command("x")[0]);
  dialog_calls.clear();
  flow->elevate();
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Fehler");
  EXPECT_EQ(dialogs_of("error")[0].text.rfind("Terminal konnte nicht geöffnet werden:\nKein "
                                              "Terminal-Programm gefunden",
                                              0),
            0u);
  EXPECT_FALSE(window_gone());
  EXPECT_TRUE(folder_empty(temp));
}

TEST_F(RestartWindow, TheWindowAnswersNoSendRequest) {
  const std::string tclsh = find_program("tclsh");
  if (tclsh.empty()) GTEST_SKIP() << "tclsh is not installed";
  build();
  const std::string appname = in->call({"tk", "appname"}).str();
  const std::string script = tmp.file("send.tcl");
  std::ofstream(script) << "package require Tk\nwm withdraw .\n"
                           "puts [catch {send [lindex $argv 0] {set ::pf_sent 1}} msg]\n"
                           "puts $msg\nexit\n";
  // The sender runs beside the window's event loop, which would answer it.
  std::string out;
  std::atomic<int> rc{-2};
  std::thread sender([&] { rc = run_program({tclsh, script, appname}, &out); });
  bool ended = pump_until([&] { return rc.load() != -2; }, 30);
  sender.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(rc.load(), 0) << out;
  EXPECT_EQ(out.substr(0, 2), "1\n") << out;
  EXPECT_NE(out.find("no application named"), std::string::npos) << out;
  in->update();
  EXPECT_FALSE(in->get_var("pf_sent").has_value());
}

}  // namespace
}  // namespace pixelfund::app::testing
