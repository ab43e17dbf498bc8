// The administrator restart: the question, the restart through a terminal
// window, every failure box, the refusal while busy, and the window that
// answers no Tk send request.
#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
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

class Restart : public WorkflowTest {
 protected:
  std::vector<Strings> terminal_calls;
  int scripts_written = 0;
  CommandResult answer;

  void SetUp() override {
    env.admin_command_file = [this] {
      ++scripts_written;
      return std::string("/tmp/pixelfund-admin-test.command");
    };
    env.run_terminal = [this](const Strings& argv) {
      terminal_calls.push_back(argv);
      return answer;
    };
    answer.ran = true;
    answer.exit_status = 0;
  }
  bool window_gone() { return !in->root_exists(); }
};

TEST_F(Restart, QuestionYesOpensTheTerminalAndClosesTheWindow) {
  answer_yes = true;
  build();
  app->ask_elevate();
  ASSERT_EQ(dialogs_of("yesno").size(), 1u);
  EXPECT_EQ(dialogs_of("yesno")[0].title, "Administratorrechte");
  EXPECT_EQ(dialogs_of("yesno")[0].text,
            "Um Speicherkarten und Laufwerke direkt zu lesen, braucht das Programm "
            "Administratorrechte.\n\nJetzt mit Passwort anmelden?\n\n(Nein = ohne Rechte weiter, "
            "dann nur Image-Dateien)");
  ASSERT_EQ(terminal_calls.size(), 1u);
  EXPECT_EQ(terminal_calls[0], terminal_command("/tmp/pixelfund-admin-test.command"));
  EXPECT_EQ(app->status->get(), "Ein Terminal-Fenster öffnet sich – dort bitte das Passwort eingeben.");
  EXPECT_FALSE(window_gone());
  wait_ms(250);
  EXPECT_FALSE(window_gone());
  ASSERT_TRUE(pump_until([&] { return window_gone(); }, 5));
}

TEST_F(Restart, QuestionNoChangesNothing) {
  build();
  app->ask_elevate();
  EXPECT_EQ(scripts_written, 0);
  EXPECT_TRUE(terminal_calls.empty());
  EXPECT_TRUE(app->admin_button().valid());
}

TEST_F(Restart, FailuresShowTheirBoxAndTheWindowStays) {
  build();
  struct Case {
    const char* name;
    CommandResult result;
    const char* title;
    std::string text;
  };
  CommandResult not_run;
  not_run.error = "x-terminal-emulator: not found";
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
      {"not run", not_run, "Fehler", "Terminal konnte nicht geöffnet werden:\nx-terminal-emulator: not found"},
      {"exit status with text", failed, "Terminal nicht geöffnet", fixed + "\n\nKein Display"},
      {"exit status, blank output", failed_quietly, "Terminal nicht geöffnet", fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_calls.clear();
    answer = c.result;
    app->elevate();
    ASSERT_EQ(dialogs_of("error").size(), 1u);
    EXPECT_EQ(dialogs_of("error")[0].title, c.title);
    EXPECT_EQ(dialogs_of("error")[0].text, c.text);
    wait_ms(450);
    EXPECT_FALSE(window_gone());
  }
}

TEST_F(Restart, ScriptThatCannotBeWrittenStopsBeforeTheTerminal) {
  // The real script writer, into a temporary folder that is not there.
  env.admin_command_file = [] { return macos_admin_command_file(); };
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.file("no-such-folder").c_str(), 1);
  build();
  app->elevate();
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
  app->_set_busy(true);
  app->admin_button().call({"invoke"});
  ASSERT_EQ(dialogs_of("warning").size(), 1u);
  EXPECT_EQ(dialogs_of("warning")[0].title, "Neustart nicht möglich");
  EXPECT_TRUE(terminal_calls.empty());
  EXPECT_EQ(scripts_written, 0);
  app->_set_busy(false);
}

// The real command with stand-in terminal emulators in a folder of their
// own: one that stays (its window is open), one that fails, none at all.
class RestartTerminal : public WorkflowTest {
 protected:
  std::string bin;
  void SetUp() override {
    bin = tmp.file("bin");
    std::filesystem::create_directory(bin);
    env.admin_command_file = [this] {
      std::ofstream(tmp.file("admin.command")) << "#!/bin/bash\n";
      return tmp.file("admin.command");
    };
    env.run_terminal = [this](const Strings& argv) { return open_terminal(argv, bin); };
  }
  void emulator(const std::string& body) {
    const std::string path = bin + "/" + terminal_command("x")[0];
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
};

TEST_F(RestartTerminal, TheTerminalGetsTheScriptAndTheWindowClosesWithStatusZero) {
  emulator("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nsleep 4\n");
  startup_state.emplace(state);
  in.emplace();
  ui::WindowEnv wenv;
  wenv.is_root = [] { return false; };
  wenv.user_home = [this] { return home; };
  auto dialogs = std::make_unique<FakeDialogs>(&dialog_calls, &file_answers);
  // The header button, pressed once the window runs.
  in->after(100, [this] { in->call({".header.admin", "invoke"}); });
  auto t0 = std::chrono::steady_clock::now();
  int status = ui::run_window_in(*in, {"--no-elevate"}, wenv, std::move(dialogs),
                                 [this](ui::PixelfundApp& w) { return std::make_unique<Workflow>(w, env); });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(dialog_calls.empty());
  EXPECT_GT(s, 0.4);
  std::string args;
  std::getline(std::ifstream(bin + "/args"), args, '\0');
  EXPECT_EQ(args, "-e\n" + tmp.file("admin.command") + "\n");
}

TEST_F(RestartTerminal, AFailingTerminalOrNoneAtAllShowsItsBox) {
  emulator("echo 'cannot open display: :0' >&2\nexit 1\n");
  build();
  app->elevate();
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Terminal nicht geöffnet");
  EXPECT_EQ(dialogs_of("error")[0].text,
            "Das Terminal-Fenster konnte nicht geöffnet werden. Das Programm läuft normal "
            "weiter.\n\nAlternativ im Terminal mit 'sudo' starten.\n\ncannot open display: :0");
  // No terminal program at all: the same box tells the user to start the
  // program with sudo.
  std::filesystem::remove(bin + "/" + terminal_command("x")[0]);
  dialog_calls.clear();
  app->elevate();
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Terminal nicht geöffnet");
  EXPECT_EQ(dialogs_of("error")[0].text.rfind(
                "Das Terminal-Fenster konnte nicht geöffnet werden. Das Programm läuft normal "
                "weiter.\n\nAlternativ im Terminal mit 'sudo' starten.\n\n",
                0),
            0u);
  EXPECT_TRUE(in->root_exists());
}

TEST_F(Restart, TheWindowAnswersNoSendRequest) {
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
