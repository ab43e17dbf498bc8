// The administrator restart: the question after start, the header button's
// restart and the restart itself through a terminal window that runs the
// restart script with sudo.
#include <exception>
#include <string>

#include "app/workflow.h"
#include "fsscan/fs_scan.h"
#include "system/privileges_restart.h"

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
constexpr int kCloseDelayMs = 400;

}  // namespace

void Workflow::ask_elevate() {
  if (app_.dialogs().ask_yes_no(ASK_TITLE, ASK_TEXT)) elevate();
}

void Workflow::elevate() {
  // The window would close under a running recovery, in the middle of a
  // file: the restart waits until the work has ended.
  if (app_.busy) {
    app_.dialogs().show_warning(BUSY_TITLE, BUSY_TEXT);
    return;
  }
  _elevate_macos();
}

void Workflow::_elevate_macos() {
  std::string path;
  try {
    path = env_.admin_command_file();
  } catch (const std::exception& e) {
    app_.dialogs().show_error("Fehler", std::string("Admin-Start nicht möglich:\n") + e.what());
    return;
  }
  CommandResult r = env_.run_terminal(terminal_command(path));
  if (r.not_found) {
    // No terminal program on this system: the user is told to start the
    // program with sudo.
    app_.dialogs().show_error("Terminal nicht geöffnet", std::string(NOT_OPENED_TEXT) + "\n\n" + r.error);
    return;
  }
  if (!r.ran && !r.detached) {
    app_.dialogs().show_error("Fehler",
                              "Terminal konnte nicht geöffnet werden:\n" + command_failure_text(r));
    return;
  }
  if (!r.detached && !r.success()) {
    std::string err = trim_space(_decode_name(r.err));
    std::string text = NOT_OPENED_TEXT;
    if (!err.empty()) text += "\n\n" + err;
    app_.dialogs().show_error("Terminal nicht geöffnet", text);
    return;
  }
  app_.status->set(OPENED_STATUS);
  app_.schedule(kCloseDelayMs, [this] { app_.root.call({"destroy", "."}); });
}

}  // namespace pixelfund::app
