/*
 * Builds the German advice texts from its arguments alone: nothing here queries the system or
 * keeps state. Each public function first picks the platform's wording, and where the situation
 * matters, a flag then picks the variant: administrator rights for a refused source, success or
 * failure for the unmount step. Device names in the tips are samples for the user to replace,
 * except the refused source, which is quoted as received.
 */
#include "ui/platform_texts.h"

#include "system/privileges_restart.h"

namespace pixelfund::ui {

namespace {

// The restart button's label without its glyph (which not every system
// draws).
constexpr const char* RESTART_BUTTON = "„Als Administrator neu starten“";

// The two refusals need different remedies, so as_root decides: without it the restart is the next
// step, with it a restart would change nothing and the text turns to the Terminal's permission.
// The command shows a placeholder path, so exe_path is not used here.
std::string mac_access_hint(const AccessRefusal& r) {
  const std::string head = "Auf " + r.src + " ist kein Roh-Zugriff möglich.\n\n";
  if (!r.as_root) {
    // Reading a raw disk needs administrator rights first; the restart
    // goes through Terminal and sudo.
    return head + "Dafür braucht das Programm Administratorrechte: " + RESTART_BUTTON +
           " (oben rechts) wählen und im Terminal das Passwort eingeben. Ohne "
           "Administratorrechte lassen sich nur Image-Dateien scannen.";
  }
  // With administrator rights the refusal is the missing Full Disk Access,
  // which the program gets from the Terminal it runs in.
  return head +
         "macOS verlangt dafür zusätzlich zu den Administratorrechten den "
         "„Festplattenvollzugriff“. Das Programm läuft im Terminal und hat diesen Zugriff nur, "
         "wenn das Terminal ihn hat.\n"
         "\n"
         "Zuverlässiger Weg: das Terminal verwenden.\n"
         "1) Systemeinstellungen → Datenschutz & Sicherheit → Festplattenvollzugriff → „+“ → "
         "Programme/Dienstprogramme → Terminal aktivieren, Terminal neu starten.\n"
         "2) Im Terminal:\n"
         "   sudo \"<Pfad>/Pixelfund.app/Contents/MacOS/pixelfund\"\n"
         "   (die App-Datei ins Terminal ziehen, dann Passwort eingeben).";
}

// Without administrator rights the text offers two ways, the button and a command to type. The
// path is quoted for the shell so that one with spaces stays a single word; an empty exe_path
// falls back to the bare program name, which the shell must then find itself.
std::string linux_access_hint(const AccessRefusal& r) {
  if (!r.as_root) {
    return "Auf " + r.src +
           " ist kein Roh-Zugriff möglich.\n\n"
           "Das Lesen eines Laufwerks braucht Administratorrechte. " +
           RESTART_BUTTON +
           " (oben rechts) startet das Programm mit ihnen neu, nach Eingabe des Passworts.\n"
           "\n"
           "Oder das Programm in einem Terminal so starten:\n"
           "   sudo " +
           shell_quote(r.exe_path.empty() ? std::string("pixelfund") : r.exe_path);
  }
  // Already running with administrator rights, so neither way above would help; scanning an image
  // of the drive is offered instead.
  return "Auf " + r.src +
         " ist kein Roh-Zugriff möglich, obwohl das Programm mit Administratorrechten läuft.\n"
         "\n"
         "Das System verweigert den Zugriff, etwa durch eine Sicherheitsrichtlinie (AppArmor, "
         "SELinux). Ein Abbild des Laufwerks (zum Beispiel mit ddrescue erstellt) lässt sich "
         "als Image-Datei scannen.";
}

}  // namespace

std::string access_hint(const AccessRefusal& refusal, Platform p) {
  return p == Platform::Mac ? mac_access_hint(refusal) : linux_access_hint(refusal);
}

std::string no_detection_note(Platform p) {
  // The shared part ends in the middle of a sentence, with a blank, and each platform's bracketed
  // command completes it. A change to its ending must suit both.
  const std::string head =
      "Ob ein Bild gelöscht ist, konnte nicht ermittelt werden (Dateisystem nicht lesbar und "
      "Laufwerk nicht gemountet). Alle Funde werden angezeigt. Tipp: Karte schreibgeschützt "
      "mounten ";
  if (p == Platform::Mac) return head + "(diskutil mount readOnly /dev/diskNsM) und neu scannen.";
  return head + "(sudo mount -o ro /dev/sdX1 /mnt) und neu scannen.";
}

std::string unmount_note(bool unmounted, Platform p) {
  if (p == Platform::Mac) {
    if (unmounted) {
      return "Hinweis: Das Laufwerk wurde zum Scannen ausgehängt. Zum normalen Benutzen in "
             "Finder/Festplattendienstprogramm wieder einhängen oder kurz abziehen und erneut "
             "anstecken.";
    }
    // Ejecting, unlike unmounting, can take the whole device away, and then there is nothing left
    // to scan; hence the warning in brackets.
    return "Hinweis: Das Laufwerk konnte nicht ausgehängt werden (eine Partition ist noch "
           "belegt). Es wird nur lesend direkt zugegriffen. Für ein sauberes Ergebnis die Platte "
           "vorher im Festplattendienstprogramm „Aushängen“ (nicht Auswerfen) und erneut "
           "scannen.";
  }
  if (unmounted) {
    return "Hinweis: Das Laufwerk wurde zum Scannen ausgehängt. Zum normalen Benutzen im "
           "Dateimanager wieder einhängen (oder mit udisksctl mount -b /dev/sdX1) oder kurz "
           "abziehen und erneut anstecken.";
  }
  // Unlike the macOS text, this one also names the running system's own drive as a cause, and asks
  // for one umount per partition.
  return "Hinweis: Das Laufwerk konnte nicht ausgehängt werden (eine Partition ist noch belegt, "
         "oder es trägt das laufende System). Es wird nur lesend direkt zugegriffen. Für ein "
         "sauberes Ergebnis seine Partitionen vorher aushängen (sudo umount /dev/sdX1 für jede, "
         "nicht auswerfen) und erneut scannen.";
}

std::string drive_list_hint(Platform p) {
  if (p == Platform::Mac) {
    // Two names for the same disk: the raw node rdisk4 is the one to scan, while diskutil is given
    // disk4 and unmounts all its volumes at once.
    return "Tipp: Für den Deep Scan die ganze Disk wählen (z. B. /dev/rdisk4) und vorher "
           "aushängen: diskutil unmountDisk /dev/disk4";
  }
  // The scan takes the whole disk, but umount works on mounted filesystems, so the tip names sdb
  // for one and sdb1 for the other.
  return "Tipp: Für den Deep Scan die ganze Disk wählen (z. B. /dev/sdb, nicht /dev/sdb1) und "
         "vorher aushängen: sudo umount /dev/sdb1 (jede eingehängte Partition)";
}

}  // namespace pixelfund::ui
