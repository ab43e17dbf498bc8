/*
 * Checks the program's entry at two levels. The first tests call program_main in this process
 * under a made-up start-up state, with callbacks that count calls in place of the window and the
 * self-test. The later ones start the built executable without a display and compare its output
 * and exit status. Both levels split the output into lines and check them by position, so an added
 * or reordered diagnostic line affects many tests.
 */
#include "app/entry.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tk.h>

#include "app/selftest.h"
#include "fsscan/sleuthkit.h"
#include "media/startup.h"
#include "system/command.h"
#include "tests/support/medium_file.h"

namespace pixelfund::app {
namespace {

namespace fs = std::filesystem;

// A switch counts at any position and may be repeated, but case, a single dash, an attached value
// or a leading blank each make it a different argument.
TEST(Switches, CountOnlyWhenAWholeArgumentEqualsThem) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"--selftest"}, true},
      {{"x", "--no-elevate", "--selftest"}, true},
      {{"--selftest", "--selftest"}, true},
      {{"--SELFTEST"}, false},
      {{"--selftest=1"}, false},
      {{"-selftest"}, false},
      {{" --selftest"}, false},
      {{}, false},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(has_switch(args, "--selftest"), want) << ::testing::PrintToString(args);
}

struct EntryRun {
  // -1 is none of the statuses expected here, so a run that never stored its result can't pass for
  // a success.
  int status = -1;
  std::string out;
  int window_calls = 0;
  int selftest_calls = 0;
  std::vector<std::string> window_args;
};

EntryRun run_entry(const StartupState& state, const std::vector<std::string>& args, int selftest_status = 0) {
  // The override has to stay in scope until program_main has returned, because the entry reads the
  // start-up state while it runs.
  StartupOverride o(state);
  EntryRun r;
  std::ostringstream out;
  r.status = program_main(
      args, out,
      [&](const std::vector<std::string>& a) {
        ++r.window_calls;
        r.window_args = a;
        return 0;
      },
      [&] {
        ++r.selftest_calls;
        return selftest_status;
      });
  r.out = out.str();
  return r;
}

// A state in which Tk, the mounts, the images and The Sleuth Kit all count as present. Each test
// spoils just the part it is about, so a changed result can be traced to that part.
StartupState loaded() {
  StartupState s;
  s.TSK_VERSION_STR = "4.11.1";
  s.tsk_library_file = "/lib/x86_64-linux-gnu/libtsk.so.19";
  s.TK_OK = s.MOUNTS_OK = s.IMAGE_OK = true;
  return s;
}

// Splits at line ends. Empty lines inside the text are kept, but a final line end adds no entry:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ProgramEntry, SelftestGoesBeforeEverythingElse) {
  StartupState no_tk = loaded();
  // Without Tk the normal path would print its hint and return 1. A status of 0 and empty output
  // therefore show that the switch is handled before both the diagnostics and the Tk check.
  no_tk.TK_OK = false;
  for (int status : {0, 1}) {
    EntryRun r = run_entry(no_tk, {"--no-elevate", "--selftest", "--elevated", "other"}, status);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.selftest_calls, 1);
    EXPECT_EQ(r.window_calls, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProgramEntry, DiagnosticsThenWindow) {
  // The different case keeps "--Selftest" from being the switch, so it reaches the window
  // unchanged along with the other argument.
  EntryRun r = run_entry(loaded(), {"--no-elevate", "--Selftest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.window_calls, 1);
  EXPECT_EQ(r.window_args, (std::vector<std::string>{"--no-elevate", "--Selftest"}));
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 2u);
  // program_main runs inside the test process here, so the path it prints is that of the test
  // executable.
  std::string exe = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(l[0], std::string(RUNTIME_LABEL) + ":  " + exe + " (" + VERSION_TEXT + ")");
  EXPECT_EQ(l[1], "The Sleuth Kit:  4.11.1  (/lib/x86_64-linux-gnu/libtsk.so.19)");

  StartupState unknown_file = loaded();
  unknown_file.tsk_library_file.reset();
  EXPECT_EQ(lines(run_entry(unknown_file, {}).out)[1], "The Sleuth Kit:  4.11.1  (?)");
}

TEST(ProgramEntry, SleuthKitMissingGivesItsErrorAndTheSearchPathAndTheWindowStillOpens) {
  StartupState s = loaded();
  s.TSK_VERSION_STR.clear();
  s.tsk_error = LoadError{"LibraryMissing", "nicht enthalten"};
  s.library_search_path = {"/usr/local/lib", "/usr/lib"};
  EntryRun r = run_entry(s, {});
  EXPECT_EQ(r.window_calls, 1);
  auto l = lines(r.out);
  // A failed load adds the search path as a third line, and an empty path still prints as [], so
  // the number of lines stays the same.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], "The Sleuth Kit:  NICHT geladen – LibraryMissing: nicht enthalten");
  EXPECT_EQ(l[2], "Suchpfad: ['/usr/local/lib', '/usr/lib']");
  s.library_search_path.clear();
  EXPECT_EQ(lines(run_entry(s, {}).out)[2], "Suchpfad: []");
}

TEST(ProgramEntry, WithoutTkTheHintAndStatusOne) {
  StartupState s = loaded();
  s.TK_OK = false;
  EntryRun r = run_entry(s, {"--elevated"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.window_calls, 0);
  auto l = lines(r.out);
  // The two diagnostic lines still come first; the hint follows them and takes the place of the
  // window.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2], "Tk fehlt. macOS: brew install tcl-tk@8  ·  Linux: sudo apt-get install libtk8.6");
}

TEST(ProgramEntry, WindowErrorsReachTheCaller) {
  StartupOverride o(loaded());
  std::ostringstream out;
  // The entry lets the exception through. The last test of this file shows how the built program
  // reports one.
  EXPECT_THROW(program_main(
                   {}, out, [](const std::vector<std::string>&) -> int { throw std::runtime_error("no display"); },
                   [] { return 0; }),
               std::runtime_error);
}

// The built program itself.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("PIXELFUND_BINARY_DIR");
    fs::path dir = bin && *bin ? fs::path(bin) : fs::canonical("/proc/self/exe").parent_path().parent_path();
    exe_ = (dir / "pixelfund").string();
    if (!fs::exists(exe_)) GTEST_SKIP() << "program not built: " << exe_;
  }
  // env needs its options first, then the settings, then the program: { env, -u, DISPLAY,
  // TK_LIBRARY=..., exe_, --no-elevate }. Taking DISPLAY away keeps a run on a desktop from
  // opening a real window and waiting there until the time-out.
  CommandResult run(std::vector<std::string> args, std::vector<std::string> env_prefix = {}) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY"};
    argv.insert(argv.end(), env_prefix.begin(), env_prefix.end());
    argv.push_back(exe_);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, std::chrono::seconds(60));
  }
  std::string exe_;
  testing::TempDir dir_;
};

TEST_F(Program, SelftestReportsEveryLibraryOfThisBuild) {
  CommandResult r = run({"--no-elevate", "--selftest", "whatever"});
  ASSERT_TRUE(r.ran) << r.error;
  auto l = lines(r.out);
  // The nine lines are the heading, six library lines (1 to 6), an empty line (7) and the result
  // (8).
  ASSERT_EQ(l.size(), 9u) << r.out;
  EXPECT_EQ(l[0], "Selbsttest – Bibliotheken der kompilierten Version:");
  EXPECT_EQ(l[1], std::string("  [ OK ] ") + RUNTIME_LABEL + ": " + VERSION_TEXT);
  EXPECT_EQ(l[2], "  [ OK ] Tk (Oberfläche): " TK_VERSION);
#if PIXELFUND_HAVE_TSK
  EXPECT_EQ(l[3].rfind("  [ OK ] The Sleuth Kit (Dateisystem-Scan): ", 0), 0u) << l[3];
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(l[8], "Ergebnis: Alles Nötige vorhanden.");
#else
  EXPECT_EQ(l[3],
            "  [FEHLT] The Sleuth Kit (Dateisystem-Scan): LibraryMissing: The Sleuth Kit ist in diesem Programm "
            "nicht enthalten (gebaut ohne PIXELFUND_WITH_TSK)");
  // The Sleuth Kit is a required library, so a build without it fails its own self-test even when
  // everything else is present.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(l[8], "Ergebnis: FEHLER – es fehlen Pflicht-Bibliotheken (siehe oben).");
#endif
  EXPECT_EQ(l[4].rfind("  [ OK ] Einhängetabelle (Laufwerke): ", 0), 0u);
  EXPECT_EQ(l[5].rfind("  [ OK ] libvips (Vorschau): libvips ", 0), 0u);
  // Only the opening bracket is checked, so this library may be reported as present or as missing.
  EXPECT_EQ(l[6].rfind("  [", 0), 0u);
  EXPECT_EQ(l[7], "");
  EXPECT_EQ(r.err, "");
}

// A Tk script library without its themed widgets: Tk counts as absent.
void incomplete_tk(const std::string& dir) {
  fs::create_directories(dir);
  // The script asks for the exact patch level of the Tk headers and defines nothing more, so Tk
  // itself can load while the themed widgets stay absent.
  testing::write_file(dir + "/tk.tcl", testing::to_bytes("package require -exact Tk " TK_PATCH_LEVEL "\n"));
}

TEST_F(Program, WithoutThemedWidgetsTheProgramEndsWithTheTkHint) {
  std::string lib = dir_.file("tk");
  incomplete_tk(lib);
  CommandResult r = run({"--no-elevate"}, {"TK_LIBRARY=" + lib});
  ASSERT_TRUE(r.ran) << r.error;
  EXPECT_EQ(r.exit_status, 1);
  auto l = lines(r.out);
  ASSERT_GE(l.size(), 3u) << r.out;
  EXPECT_EQ(l[0], std::string(RUNTIME_LABEL) + ":  " + exe_ + " (" + VERSION_TEXT + ")");
  EXPECT_EQ(l[1].rfind("The Sleuth Kit:  ", 0), 0u);
  // The hint is looked up from the end because a build without The Sleuth Kit prints its search
  // path in between, which moves the hint from the third line to the fourth.
  EXPECT_EQ(l.back(), TK_MISSING_LINE);

  CommandResult st = run({"--selftest"}, {"TK_LIBRARY=" + lib});
  EXPECT_EQ(st.exit_status, 1);
  EXPECT_NE(st.out.find("  [FEHLT] Tk (Oberfläche): TkNotFound: "), std::string::npos) << st.out;
  // The self-test reports the missing Tk in a line of its own and must not print the hint of the
  // normal start as well.
  EXPECT_EQ(st.out.find(TK_MISSING_LINE), std::string::npos);
}

TEST_F(Program, AnErrorEscapingTheEntryGoesToStandardErrorWithStatusOne) {
  // No display: the window cannot start.
  CommandResult r = run({"--no-elevate"});
  ASSERT_TRUE(r.ran) << r.error;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.rfind("pixelfund: ", 0), 0u) << r.err;
  // Two diagnostic lines, plus the search path when The Sleuth Kit is not built in. The exact
  // count also proves that Tk was found and the run failed later, at the window, since the Tk hint
  // would be one line more.
  EXPECT_EQ(lines(r.out).size(), 2u + (PIXELFUND_HAVE_TSK ? 0u : 1u)) << r.out;
}

}  // namespace
}  // namespace pixelfund::app
