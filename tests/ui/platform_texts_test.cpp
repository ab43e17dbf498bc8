// The texts that name the system's tools, devices and settings, for each
// platform: macOS keeps its own wording, Linux names its own commands and
// devices and never a Mac's.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/platform_texts.h"

namespace pixelfund::ui {
namespace {

// One text with the fragments it must contain and those it must not. Fragments leave the rest of
// the wording free to change, while a foreign command or device name is still caught. An empty
// list checks nothing.
struct TextCase {
  const char* name;
  std::string text;
  std::vector<std::string> has;
  std::vector<std::string> lacks;
};

// What only a Mac has.
const std::vector<std::string> kMacWords = {"macOS", "diskutil", "Finder", "Festplatten",
                                            "Systemeinstellungen", "Pixelfund.app", "rdisk"};

// Builds a refused access to src. The default program path is a made-up one that is easy to search
// for: the Linux cases expect it in the text, the Mac case without root expects it to be absent.
AccessRefusal refusal(const std::string& src, bool as_root,
                      const std::string& exe = "/opt/pf/bin/pixelfund") {
  return AccessRefusal{src, as_root, exe};
}

// Each text must name Linux tools and contain none of the Mac words. The leading "\n   " in the
// sudo fragments also pins the layout, a command on an indented line of its own. A program path
// with a blank is put in single quotes, as a shell would otherwise split it into two words; the
// plain path stands without them.
TEST(PlatformTexts, LinuxNamesItsOwnCommandsAndDevices) {
  // The root case has its own list of forbidden words. A restart with more rights or a sudo
  // command would be no help to someone who already has them, so the text points to an image file
  // instead.
  const std::vector<TextCase> cases = {
      {"access, ordinary user",
       access_hint(refusal("/dev/sdb", false), Platform::Linux),
       {"Auf /dev/sdb ist kein Roh-Zugriff möglich.\n\n", "„Als Administrator neu starten“",
        "\n   sudo /opt/pf/bin/pixelfund"},
       kMacWords},
      {"access, program path with a blank",
       access_hint(refusal("/dev/sdb", false, "/home/eva/Meine Programme/pixelfund"),
                   Platform::Linux),
       {"\n   sudo '/home/eva/Meine Programme/pixelfund'"},
       kMacWords},
      {"access, as root",
       access_hint(refusal("/dev/sdb", true), Platform::Linux),
       {"Auf /dev/sdb ist kein Roh-Zugriff möglich, obwohl das Programm mit "
        "Administratorrechten läuft.",
        "Image-Datei"},
       {"macOS", "Festplattenvollzugriff", "neu starten", "sudo"}},
      {"no detection", no_detection_note(Platform::Linux), {"mount -o ro /dev/sdX1"}, kMacWords},
      {"unmounted", unmount_note(true, Platform::Linux),
       {"Hinweis: Das Laufwerk wurde zum Scannen ausgehängt.", "udisksctl mount -b /dev/sdX1"},
       kMacWords},
      {"not unmounted", unmount_note(false, Platform::Linux),
       {"Hinweis: Das Laufwerk konnte nicht ausgehängt werden", "umount /dev/sdX1",
        "nur lesend"},
       kMacWords},
      {"drive list", drive_list_hint(Platform::Linux),
       {"Tipp: Für den Deep Scan die ganze Disk wählen (z. B. /dev/sdb", "umount /dev/sdb1"},
       kMacWords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full text is printed with the missing fragment, because the fragment alone would not
    // show what was said in its place.
    for (const auto& h : c.has) EXPECT_NE(c.text.find(h), std::string::npos) << h << "\n" << c.text;
    for (const auto& l : c.lacks) EXPECT_EQ(c.text.find(l), std::string::npos) << l << "\n" << c.text;
  }
}

// The Mac notes are compared word for word, so any change of wording has to be repeated here. The
// two access texts differ by rights: as root the hint leads to Full Disk Access for the Terminal,
// without root to the restart with administrator rights.
TEST(PlatformTexts, MacKeepsItsWordingAndTellsRightsFromFullDiskAccess) {
  // The notes and the tip as a Mac user reads them.
  struct Exact {
    // Appears in the failure message and has no part in the comparison.
    const char* name;
    std::string text;
    const char* want;
  };
  for (const Exact& c : std::vector<Exact>{
           {"no detection", no_detection_note(Platform::Mac),
            "Ob ein Bild gelöscht ist, konnte nicht ermittelt werden (Dateisystem nicht lesbar und "
            "Laufwerk nicht gemountet). Alle Funde werden angezeigt. Tipp: Karte schreibgeschützt "
            "mounten (diskutil mount readOnly /dev/diskNsM) und neu scannen."},
           {"unmounted", unmount_note(true, Platform::Mac),
            "Hinweis: Das Laufwerk wurde zum Scannen ausgehängt. Zum normalen Benutzen in "
            "Finder/Festplattendienstprogramm wieder einhängen oder kurz abziehen und erneut "
            "anstecken."},
           {"not unmounted", unmount_note(false, Platform::Mac),
            "Hinweis: Das Laufwerk konnte nicht ausgehängt werden (eine Partition ist noch "
            "belegt). Es wird nur lesend direkt zugegriffen. Für ein sauberes Ergebnis die Platte "
            "vorher im Festplattendienstprogramm „Aushängen“ (nicht Auswerfen) und erneut "
            "scannen."},
           {"drive list", drive_list_hint(Platform::Mac),
            "Tipp: Für den Deep Scan die ganze Disk wählen (z. B. /dev/rdisk4) und vorher "
            "aushängen: diskutil unmountDisk /dev/disk4"},
           // Root without Full Disk Access: the access comes from the Terminal the
           // program runs in; there is no password dialog.
           {"access, as root", access_hint(refusal("/dev/rdisk4", true), Platform::Mac),
            "Auf /dev/rdisk4 ist kein Roh-Zugriff möglich.\n\nmacOS verlangt dafür zusätzlich zu "
            "den Administratorrechten den „Festplattenvollzugriff“. Das Programm läuft im Terminal "
            "und hat diesen Zugriff nur, wenn das Terminal ihn hat.\n\n"
            "Zuverlässiger Weg: das Terminal verwenden.\n1) Systemeinstellungen → Datenschutz & "
            "Sicherheit → Festplattenvollzugriff → „+“ → Programme/Dienstprogramme → Terminal "
            "aktivieren, Terminal neu starten.\n2) Im Terminal:\n   sudo "
            "\"<Pfad>/Pixelfund.app/Contents/MacOS/pixelfund\"\n   (die App-Datei ins Terminal "
            "ziehen, dann Passwort eingeben)."},
       }) {
    // With a std::string on the left this compares the characters, not the pointers.
    EXPECT_EQ(c.text, c.want) << c.name;
  }
  // Without administrator rights the first step is the restart with them,
  // not Full Disk Access.
  const std::string user = access_hint(refusal("/dev/rdisk4", false), Platform::Mac);
  // rfind with start position 0 can match at the very beginning and nowhere else, so a result of 0
  // means "starts with". The two line breaks belong to the match: the opening sentence must end
  // there, with a blank line after it.
  EXPECT_EQ(user.rfind("Auf /dev/rdisk4 ist kein Roh-Zugriff möglich.\n\n", 0), 0u) << user;
  for (const char* h : {"Administratorrechte", "„Als Administrator neu starten“", "Terminal"}) {
    EXPECT_NE(user.find(h), std::string::npos) << h;
  }
  // Full Disk Access is left to the root text, so that the user is given one step at a time. The
  // refusal carries the default program path, and this text must not show it.
  for (const char* l : {"Festplattenvollzugriff", "Passwortdialog", "/opt/pf"}) {
    EXPECT_EQ(user.find(l), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace pixelfund::ui
