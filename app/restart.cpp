// The administrator restart: the question after start, the header button's
// restart and the restart itself through a terminal window that runs the
// restart script with sudo (or su or pkexec where sudo is missing).
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <string>

#include "app/workflow.h"
#include "fsscan/fs_scan.h"
#include "system/privileges_restart.h"
#include "system/terminal_session.h"

namespace pixelfund::app {

namespace {

const char* const ASK_TITLE = "Administratorrechte";
const char* const ASK_TEXT =
    "Um Speicherkarten und Laufwerke direkt zu lesen, braucht das Programm Administratorrechte.\n"
    "\n"
    "Jetzt mit Passwort anmelden?\n"
    "\n"
    "(Nein = ohne Rechte weiter, dann nur Image-Dateien)";
const char* const BUSY_TITLE = "Neustart nicht möglich";
const char* const BUSY_TEXT =
    "Während ein Scan oder eine Wiederherstellung läuft, kann das Programm nicht neu gestartet "
    "werden. Bitte warten, bis die Arbeit beendet ist, oder sie mit „Abbrechen“ beenden.";
const char* const NOT_OPENED_TEXT =
    "Das Terminal-Fenster konnte nicht geöffnet werden. Das Programm läuft normal weiter.\n"
    "\n"
    "Alternativ im Terminal mit 'sudo' starten.";
const char* const OPENED_STATUS =
    "Ein Terminal-Fenster öffnet sich – dort bitte das Passwort eingeben.";
const char* const WAITING_STATUS =
    "Der Neustart wartet noch auf die Anmeldung im Terminal-Fenster.";
const char* const FAILED_TITLE = "Neustart nicht gelungen";
const char* const FAILED_STATUS = "Neustart mit Administratorrechten nicht gelungen.";
const char* const NO_ROUTE_TEXT =
    "Auf diesem System ist weder sudo noch su noch pkexec installiert.";
const char* const LOGIN_WINDOW_STATUS =
    "Ein Anmeldefenster öffnet sich – dort bitte das Passwort eines Administrators eingeben.";
constexpr int kWatchMs = 100;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The first line of a small file, or "".
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return trim_space(line);
}

// Why the script's route gave up, from what the script wrote; `terminal`
// when the script ran in a terminal window, which shows the route's message.
std::string failure_reason(AdminTool tool, const std::string& written, bool terminal) {
  if (written == "hup") return "Das Terminal-Fenster wurde geschlossen, bevor das Programm startete.";
  bool digits = !written.empty();
  for (char c : written) digits = digits && c >= '0' && c <= '9';
  if (!digits) return "Das Start-Skript meldete einen Fehler.";
  std::string text = std::string(admin_tool_name(tool)) + " endete mit Status " + written +
                     " (falsches Passwort, Eingabe abgebrochen oder keine Berechtigung).";
  if (terminal) text += " Die Meldung steht im Terminal-Fenster.";
  return text;
}

// "10 Minuten", "1 Minute", "20 Sekunden".
std::string wait_text(std::chrono::milliseconds wait) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(wait).count();
  if (minutes >= 1) return std::to_string(minutes) + (minutes == 1 ? " Minute" : " Minuten");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return std::to_string(seconds) + (seconds == 1 ? " Sekunde" : " Sekunden");
}

// Which password a route asks for, as the end of a question.
std::string route_question(AdminTool tool) {
  if (tool == AdminTool::su)
    return "Stattdessen mit su neu starten? Dann wird das Passwort von root verlangt.";
  return "Stattdessen mit pkexec neu starten? Dann wird das Passwort eines Administrators verlangt.";
}

// The question before a restart through su or pkexec, where sudo is missing.
std::string other_route_question(AdminTool tool) {
  return "sudo ist auf diesem System nicht installiert.\n\n" + route_question(tool);
}

}  // namespace

void Workflow::ask_elevate() {
  if (window_.dialogs().ask_yes_no(ASK_TITLE, ASK_TEXT)) elevate();
}

std::optional<AdminRoute> Workflow::_route_after(AdminTool tool) const {
  if (!env_.admin_routes) return std::nullopt;
  const std::vector<AdminRoute> routes = env_.admin_routes();
  for (std::size_t i = 0; i < routes.size(); ++i)
    if (routes[i].tool == tool) return i + 1 < routes.size() ? std::optional(routes[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::optional<AdminRoute> Workflow::_route_of(AdminTool tool) const {
  if (!env_.admin_routes) return std::nullopt;
  for (const AdminRoute& r : env_.admin_routes())
    if (r.tool == tool) return r;
  return std::nullopt;
}

// The window closes only once the administrator copy has come up: the
// restart script runs in a terminal window (or, for pkexec on a system
// without a terminal program, without one), and its signs (a file each, in
// a folder of the restart's own) tell the window, which looks at them on
// its timer, whether the copy came up or why not. The folder goes with the
// last of the window and the script.
void Workflow::elevate() {
  // The window would close under a running recovery, in the middle of a
  // file: the restart waits until the work has ended.
  if (session_.busy()) {
    window_.dialogs().show_warning(BUSY_TITLE, BUSY_TEXT);
    return;
  }
  if (restart_) {
    window_.set_status(WAITING_STATUS);
    return;
  }
  std::optional<AdminRoute> route = env_.admin_route ? env_.admin_route() : std::nullopt;
  if (!route) {
    window_.dialogs().show_error("Fehler", std::string("Admin-Start nicht möglich:\n") + NO_ROUTE_TEXT);
    return;
  }
  if (route->tool != AdminTool::sudo &&
      !window_.dialogs().ask_yes_no(ASK_TITLE, other_route_question(route->tool)))
    return;
  _start_restart(*route);
}

void Workflow::_start_restart(const AdminRoute& route) {
  RestartFiles files;
  try {
    files = env_.write_restart_script(route);
  } catch (const std::exception& e) {
    window_.dialogs().show_error("Fehler", std::string("Admin-Start nicht möglich:\n") + e.what());
    return;
  }
  watch_restart_files(files);
  const std::vector<std::string> argv = terminal_command(files.script);
  CommandResult r = env_.run_terminal(argv);
  bool terminal = true;
  if (r.not_found) {
    // pkexec asks in a window of its own: its restart needs no terminal.
    std::optional<AdminRoute> pkexec =
        route.tool == AdminTool::pkexec ? std::optional(route) : _route_of(AdminTool::pkexec);
    const std::string missing = "Kein Terminal-Programm gefunden (" + argv[0] + " ist nicht installiert).";
    if (pkexec && route.tool != AdminTool::pkexec) {
      remove_restart_files(files);
      if (window_.dialogs().ask_yes_no(ASK_TITLE, missing + "\n\n" + route_question(AdminTool::pkexec)))
        _start_restart(*pkexec);
      return;
    }
    if (!pkexec) {
      remove_restart_files(files);
      window_.dialogs().show_error("Fehler", "Terminal konnte nicht geöffnet werden:\n" + missing +
                                                 " Alternativ das Programm im Terminal mit 'sudo' starten.");
      return;
    }
    terminal = false;
    r = env_.run_terminal(script_command_without_terminal(files.script));
    if (!r.ran && !r.detached) {
      remove_restart_files(files);
      window_.dialogs().show_error("Fehler", std::string("Admin-Start nicht möglich:\n") + command_failure_text(r));
      return;
    }
  } else if (!r.ran && !r.detached) {
    remove_restart_files(files);
    window_.dialogs().show_error("Fehler",
                              "Terminal konnte nicht geöffnet werden:\n" + command_failure_text(r));
    return;
  } else if (!r.detached && !r.success()) {
    remove_restart_files(files);
    std::string err = trim_space(_decode_name(r.err));
    std::string text = NOT_OPENED_TEXT;
    if (!err.empty()) text += "\n\n" + err;
    window_.dialogs().show_error("Terminal nicht geöffnet", text);
    return;
  }
  window_.set_status(terminal ? OPENED_STATUS : LOGIN_WINDOW_STATUS);
  restart_ = RestartWait{route, files, std::chrono::steady_clock::now(), false, terminal};
  window_.schedule(kWatchMs, [this] { _watch_restart(); });
}

void Workflow::_watch_restart() {
  if (!restart_) return;
  RestartWait& w = *restart_;
  // Read in the order the script and the copy make them: `ready` comes
  // before the script removes `started`, so a script seen ended with no
  // `ready` after it has ended without the copy.
  const bool started = exists(w.files.started);
  const bool failed = exists(w.files.failed);
  const bool folder = exists(w.files.folder);
  if (exists(w.files.ready)) {
    leave_restart_files(w.files);
    restart_.reset();
    window_._on_close();
    return;
  }
  if (failed) {
    std::string written = first_line(w.files.failed);
    bool digits = !written.empty() && written.find_first_not_of("0123456789") == std::string::npos;
    _restart_failed(failure_reason(w.route.tool, written, w.terminal), digits);
    return;
  }
  w.started_seen = w.started_seen || started;
  const auto waited = std::chrono::steady_clock::now() - w.opened;
  if (!folder || (w.started_seen && !started)) {
    _restart_failed("Das Start-Skript endete, ohne dass das Programm mit Administratorrechten startete.");
    return;
  }
  if (!w.started_seen && waited > env_.restart_start_wait) {
    _restart_failed("Das Terminal-Fenster hat das Start-Skript nicht ausgeführt.");
    return;
  }
  if (waited > env_.restart_login_wait) {
    _restart_failed("Im Terminal-Fenster kam innerhalb von " + wait_text(env_.restart_login_wait) +
                    " keine Anmeldung zustande.");
    return;
  }
  window_.schedule(kWatchMs, [this] { _watch_restart(); });
}

void Workflow::_restart_failed(const std::string& reason, bool route_refused) {
  const AdminTool tool = restart_->route.tool;
  leave_restart_files(restart_->files);
  restart_.reset();
  window_.set_status(FAILED_STATUS);
  const std::string text = "Pixelfund wurde nicht mit Administratorrechten gestartet: " + reason;
  // Where the route refused (or was refused), the next one this system has
  // is offered: pkexec after sudo, su after pkexec.
  if (std::optional<AdminRoute> next = route_refused ? _route_after(tool) : std::nullopt) {
    if (window_.dialogs().ask_yes_no(FAILED_TITLE, text + "\n\n" + route_question(next->tool)))
      _start_restart(*next);
    return;
  }
  window_.dialogs().show_error(FAILED_TITLE, text + "\n\nDas Programm läuft normal weiter, die Funde "
                                                    "bleiben erhalten.");
}

bool Workflow::_watch_stop_signal() {
  // A SIGTERM or SIGHUP ends the program as the window's close box does:
  // the work stops and what is complete is kept.
  if (!take_stop_signal()) return false;
  window_._on_close();
  return true;
}

}  // namespace pixelfund::app
