/*
 * Runs the self-test against made-up startup states and compares its German report and exit status
 * with fixed text. A test takes a complete state, knocks out some flags, and passes it with a set
 * of probes to a helper that installs the state, captures the output and splits it into lines. The
 * Tk, mount table and libvips lines go through replaceable probes, while the Sleuth Kit and HEIF
 * lines follow the state alone. The last two tests skip that helper: one calls the single-line
 * check directly, the other runs the real probes on the host.
 */
#include "app/selftest.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "imaging/decode.h"

namespace pixelfund::app {
namespace {

// Baseline with every flag set and both load errors left at their defaults, so a test only has to
// spell out what it takes away.
StartupState everything() {
  StartupState s;
  s.TSK_VERSION_STR = "4.11.1";
  s.MOUNTS_OK = s.TK_OK = s.IMAGE_OK = s.TK_BRIDGE_OK = s.HEIF_OK = true;
  return s;
}

// Fixed answers in the order tk, mounts, image, which keep the expected text independent of the
// machine. They ignore the startup state, so a test about a failing flag behind one of these must
// put a real or throwing probe in its place.
SelftestProbes fake_probes() {
  return {[] { return std::string("8.6"); }, [] { return std::string("glibc 2.36, 31 Partitionen"); },
          [] { return std::string("libvips 8.14.1"); }};
}

// A full report splits into nine lines: 0 heading, 1 runtime, 2 Tk, 3 Sleuth Kit, 4 mount table, 5
// libvips, 6 HEIF, 7 blank, 8 result. The tests index by these positions, so a new check in the
// self-test shifts them.
struct Report {
  int status;
  std::string text;
  std::vector<std::string> lines;
};

Report run(const StartupState& state, const SelftestProbes& probes) {
  // Must stand before the call to selftest, which gets no state argument and sees this one only
  // through the override.
  StartupOverride o(state);
  std::ostringstream out;
  Report r;
  r.status = selftest(out, probes);
  r.text = out.str();
  std::istringstream in(r.text);
  for (std::string l; std::getline(in, l);) r.lines.push_back(l);
  return r;
}

TEST(Selftest, EverythingPresent) {
  Report r = run(everything(), fake_probes());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, std::string("Selbsttest – Bibliotheken der kompilierten Version:\n") + "  [ OK ] " +
                        RUNTIME_LABEL + ": " + VERSION_TEXT + "\n" +
                        "  [ OK ] Tk (Oberfläche): 8.6\n"
                        "  [ OK ] The Sleuth Kit (Dateisystem-Scan): 4.11.1\n"
                        "  [ OK ] Einhängetabelle (Laufwerke): glibc 2.36, 31 Partitionen\n"
                        "  [ OK ] libvips (Vorschau): libvips 8.14.1\n"
                        "  [ OK ] libvips-heifload (HEIC/AVIF): libheif geladen\n"
                        "\n"
                        "Ergebnis: Alles Nötige vorhanden.\n");
}

TEST(Selftest, OnlyHeifMissingIsOptional) {
  StartupState s = everything();
  s.HEIF_OK = false;
  Report r = run(s, fake_probes());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.lines[6],
            "  [optional] libvips-heifload (HEIC/AVIF): RuntimeError: libvips-heifload/libheif nicht geladen – "
            "HEIC-Vorschau würde fehlen");
  EXPECT_EQ(r.lines[8], "Ergebnis: Alles Nötige vorhanden.");
}

TEST(Selftest, SleuthKitMissingFailsWithItsLoadErrorAndLaterChecksStillRun) {
  StartupState s = everything();
  s.TSK_VERSION_STR.clear();
  s.tsk_error = LoadError{"LibraryMissing", "The Sleuth Kit ist in diesem Programm nicht enthalten"};
  Report r = run(s, fake_probes());
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.lines[3],
            "  [FEHLT] The Sleuth Kit (Dateisystem-Scan): LibraryMissing: The Sleuth Kit ist in diesem Programm "
            "nicht enthalten");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(r.lines[4].rfind("  [ OK ] Einhängetabelle", 0), 0u);
  EXPECT_EQ(r.lines[5].rfind("  [ OK ] libvips (Vorschau)", 0), 0u);
  EXPECT_EQ(r.lines[7], "");
  EXPECT_EQ(r.lines[8], "Ergebnis: FEHLER – es fehlen Pflicht-Bibliotheken (siehe oben).");
}

TEST(Selftest, SeveralMissingLibrariesEachGetALine) {
  StartupState s;  // nothing loaded
  s.tsk_error = LoadError{"runtime_error", ""};
  // The real mount and image probes are needed here because they turn the cleared flags into
  // errors; the fakes would report success.
  SelftestProbes p = real_selftest_probes();
  p.tk = []() -> std::string { throw TkNotFound("Tk-Skriptbibliothek (tk.tcl) nicht gefunden in: /x"); };
  Report r = run(s, p);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.lines[1].rfind("  [ OK ] ", 0), 0u);  // the runtime always passes
  EXPECT_EQ(r.lines[2], "  [FEHLT] Tk (Oberfläche): TkNotFound: Tk-Skriptbibliothek (tk.tcl) nicht gefunden in: /x");
  // An error without a text ends in ": ".
  EXPECT_EQ(r.lines[3], "  [FEHLT] The Sleuth Kit (Dateisystem-Scan): runtime_error: ");
  EXPECT_EQ(r.lines[4],
            "  [FEHLT] Einhängetabelle (Laufwerke): LibraryMissing: die Einhängetabelle war beim Start nicht lesbar");
  EXPECT_EQ(r.lines[5], "  [FEHLT] libvips (Vorschau): LibraryMissing: libvips wurde beim Start nicht geladen");
  EXPECT_EQ(r.lines[6].rfind("  [optional] ", 0), 0u);
  EXPECT_EQ(r.lines[8], "Ergebnis: FEHLER – es fehlen Pflicht-Bibliotheken (siehe oben).");
}

// libvips there but its decoding helper not starting: the library's line
// fails with the helper's failure kind and says so; a missing libvips
// keeps its own text.
TEST(Selftest, AHelperThatCannotStartIsNotAMissingLibrary) {
  StartupState s = everything();
  s.IMAGE_OK = s.HEIF_OK = s.TK_BRIDGE_OK = false;
  s.decoder_error = LoadError{"DecoderStart", "Hilfsprozess meldet sich nicht: Hilfsprozess beendet mit Status 4"};
  SelftestProbes p = fake_probes();
  p.image = image_test;
  Report r = run(s, p);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.lines[5],
            "  [FEHLT] libvips (Vorschau): DecoderStart: libvips geladen, aber der Hilfsprozess zum Dekodieren "
            "startet nicht: Hilfsprozess meldet sich nicht: Hilfsprozess beendet mit Status 4");
  EXPECT_EQ(r.lines[8], "Ergebnis: FEHLER – es fehlen Pflicht-Bibliotheken (siehe oben).");
}

// One flag is carried through four checks. The trailing false marks A as optional, so its failure
// leaves the flag alone; C has no such argument, counts as required and clears it. C also throws a
// plain int, which shows that a thrown value without a message is reported by its type name and an
// empty text.
TEST(Selftest, CheckKeepsRequiredAndOptionalApart) {
  std::ostringstream out;
  bool ok = true;
  check(out, ok, "A", []() -> std::string { throw std::out_of_range("zu weit"); }, false);
  EXPECT_TRUE(ok);
  check(out, ok, "B", [] { return std::string("1.0"); });
  EXPECT_TRUE(ok);
  check(out, ok, "C", []() -> std::string { throw 7; });
  EXPECT_FALSE(ok);
  check(out, ok, "D", [] { return std::string("2"); });
  EXPECT_FALSE(ok);  // nothing sets it back
  EXPECT_EQ(out.str(), "  [optional] A: out_of_range: zu weit\n  [ OK ] B: 1.0\n  [FEHLT] C: int: \n  [ OK ] D: 2\n");
}

TEST(Selftest, RealProbesOnThisMachine) {
  // Decoding is started for real before the override, since the flags set below only claim that
  // the libraries are loaded. The test therefore needs Tk 8.6 and libheif on the host.
  init_decoding();
  StartupState s = everything();
  StartupOverride o(s);
  EXPECT_EQ(image_test(), decoding_library_text());
  SelftestProbes p = real_selftest_probes();
  EXPECT_EQ(p.tk(), "8.6");
  std::string mounts = p.mounts();
  EXPECT_NE(mounts.find(" Partitionen"), std::string::npos);
  EXPECT_EQ(heif_test(), "libheif geladen");
}

}  // namespace
}  // namespace pixelfund::app
