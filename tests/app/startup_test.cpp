/*
 * Runs the start-up sequence against scripted steps and checks the resulting StartupState, then
 * tries the real steps on the machine at hand. A Recorder supplies the step functions and notes
 * their calls, so a test sets its fields, passes steps() to build_startup_state and compares the
 * state, the calls or both. Further tests cover the search for Tk's script folder, the dyld search
 * path and the process-wide start-up state. That state can be set once per process, so the other
 * tests here keep theirs in locals and leave set_startup alone.
 */
#include "app/startup.h"



#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tk.h>

#include "imaging/decode.h"
#include "media/errors.h"
#include "system/privileges.h"
#include "tests/support/medium_file.h"

namespace pixelfund::app {
namespace {

namespace fs = std::filesystem;

// Steps that record their order; every library present, running as root.
struct Recorder {
  std::vector<std::string> calls;
  bool image = true, heif = true, root = true, tk = true, mounts = true;
  std::optional<LoadError> decoder;  // the helper's failure, none: it works
  std::optional<InvokingUser> user = InvokingUser{501, 20, std::string("/Users/anna")};
  std::function<SleuthKitLoad()> tsk = [] { return SleuthKitLoad{std::nullopt, "4.11.1", std::string("/lib/libtsk.so")}; };

  // The lambdas hold a pointer to this Recorder and read its fields when they are called, not
  // here. The Recorder must therefore outlive the returned steps, and a field changed after
  // steps() still takes effect. The list of calls is not cleared between runs, so use a new
  // Recorder wherever calls are counted.
  StartupSteps steps() {
    StartupSteps s;
    s.sleuthkit = [this] { calls.push_back("tsk"); return tsk(); };
    s.search_path = [this] { calls.push_back("search_path"); return std::vector<std::string>{"/usr/lib"}; };
    s.mounts = [this] { calls.push_back("mounts"); return mounts; };
    s.tk = [this] { calls.push_back("tk"); return tk; };
    s.image = [this] { calls.push_back("image"); return image; };
    s.decoder = [this] { calls.push_back("decoder"); return decoder; };
    // Succeeds without looking at tk, so a false TK_BRIDGE_OK in a test below comes from
    // build_startup_state, not from this step.
    s.tk_bridge = [this] { calls.push_back("tk_bridge"); return true; };
    s.heif = [this] { calls.push_back("heif"); return heif; };
    s.is_root = [this] { calls.push_back("is_root"); return root; };
    s.original_user = [this] { calls.push_back("original_user"); return user; };
    return s;
  }
};

TEST(StartupSequence, SettlesEveryLibraryInOrderThenTheInvokingUser) {
  Recorder r;
  StartupState st = build_startup_state({"/opt/pixelfund", "--no-elevate"}, r.steps());
  // Comparing the whole list also fails on a step that runs twice or is left out, not just on a
  // wrong order.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"tsk", "search_path", "mounts", "tk", "image", "decoder",
                                               "tk_bridge", "heif", "is_root", "original_user"}));
  EXPECT_TRUE(st.tsk_loaded());
  EXPECT_FALSE(st.TSK_LOAD_ERROR());
  EXPECT_EQ(st.TSK_VERSION_STR, "4.11.1");
  EXPECT_EQ(st.tsk_library_file, std::string("/lib/libtsk.so"));
  EXPECT_TRUE(st.MOUNTS_OK && st.TK_OK && st.IMAGE_OK && st.TK_BRIDGE_OK && st.HEIF_OK);
  EXPECT_EQ(st.ORIG_USER, r.user);
  // The first argument, the program's own path, is dropped from args().
  EXPECT_EQ(st.args(), std::vector<std::string>{"--no-elevate"});
}

TEST(StartupSequence, WithoutTheDecodingFacilityNeitherHandOverNorHeifIsTried) {
  Recorder r;
  r.image = false;
  StartupState st = build_startup_state({}, r.steps());
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "heif"), 0);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "tk_bridge"), 0);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "decoder"), 0);
  EXPECT_FALSE(st.IMAGE_OK);
  // The decoder step did not run, so there is no failure of it to report.
  EXPECT_FALSE(st.decoder_error);
  EXPECT_FALSE(st.HEIF_OK);
  EXPECT_FALSE(st.TK_BRIDGE_OK);
  // libvips there but its decoding helper not starting: the facility is
  // absent as well, and the helper's failure is kept apart from a missing
  // library.
  Recorder no_helper;
  // The image step still succeeds here; the decoder's failure alone must turn IMAGE_OK false.
  no_helper.decoder = LoadError{"DecoderStart", "Hilfsprozess meldet sich nicht"};
  StartupState sh = build_startup_state({}, no_helper.steps());
  EXPECT_FALSE(sh.IMAGE_OK);
  EXPECT_EQ(sh.decoder_error, no_helper.decoder);
  EXPECT_FALSE(sh.HEIF_OK);
  EXPECT_FALSE(sh.TK_BRIDGE_OK);
  EXPECT_EQ(std::count(no_helper.calls.begin(), no_helper.calls.end(), "heif"), 0);
  // Without Tk the hand-over is absent, the facility itself stays.
  Recorder no_tk;
  no_tk.tk = false;
  StartupState st2 = build_startup_state({}, no_tk.steps());
  EXPECT_TRUE(st2.IMAGE_OK);
  EXPECT_FALSE(st2.TK_BRIDGE_OK);
  EXPECT_TRUE(st2.HEIF_OK);
}

TEST(StartupSequence, AnyErrorOfTheSleuthKitOnlyMakesItAbsent) {
  struct Case {
    std::function<SleuthKitLoad()> loader;
    // Expected error text: the thrown type's name without its namespace, a colon and a space, then
    // the message. The separator stays when there is no message, so runtime_error("") gives
    // "runtime_error: " and a thrown int, which has no what(), gives "int: ".
    std::string text;
  };
  const std::vector<Case> cases = {
      {[]() -> SleuthKitLoad { throw LibraryMissing("libtsk.so.19: cannot open shared object file"); },
       "LibraryMissing: libtsk.so.19: cannot open shared object file"},
      {[]() -> SleuthKitLoad { throw std::runtime_error(""); }, "runtime_error: "},
      {[]() -> SleuthKitLoad { throw OsError(ENOENT, "tsk"); }, "OsError: tsk: No such file or directory"},
      {[]() -> SleuthKitLoad { throw 42; }, "int: "},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.tsk = c.loader;
    StartupState st = build_startup_state({}, r.steps());
    EXPECT_FALSE(st.tsk_loaded());
    EXPECT_EQ(st.TSK_LOAD_ERROR(), c.text);
    EXPECT_TRUE(st.TSK_VERSION_STR.empty());
    EXPECT_FALSE(st.tsk_library_file);
    EXPECT_TRUE(st.IMAGE_OK);  // the rest still starts
  }
}

TEST(StartupSequence, ALoaderReportingAnErrorLeavesTheSleuthKitAbsent) {
  Recorder r;
  // The exception is thrown inside load_sleuthkit_with this time; the text must still carry the
  // kind exactly once.
  r.tsk = [] { return load_sleuthkit_with([]() -> SleuthKitLoad { throw LibraryMissing("fehlt"); }); };
  StartupState st = build_startup_state({}, r.steps());
  EXPECT_FALSE(st.tsk_loaded());
  EXPECT_EQ(st.TSK_LOAD_ERROR(), "LibraryMissing: fehlt");
}

TEST(StartupSequence, OtherErrorsEndTheStart) {
  Recorder r;
  StartupSteps s = r.steps();
  s.mounts = []() -> bool { throw OsError(EIO, "/proc/self/mounts"); };
  EXPECT_THROW(build_startup_state({}, s), OsError);
  // Starts again from working steps. With the throwing mounts step left in place, its OsError
  // would come first and the image step would not be reached.
  s = r.steps();
  s.image = []() -> bool { throw DecodeError("libvips startet nicht"); };
  EXPECT_THROW(build_startup_state({}, s), DecodeError);
  s = r.steps();
  s.original_user = []() -> std::optional<InvokingUser> { throw std::runtime_error("passwd"); };
  EXPECT_THROW(build_startup_state({}, s), std::runtime_error);
}

TEST(StartupSequence, InvokingUserOnlyWhenRoot) {
  Recorder not_root;
  not_root.root = false;
  StartupState st = build_startup_state({}, not_root.steps());
  EXPECT_FALSE(st.ORIG_USER);
  // The Recorder has a user to offer, so the empty ORIG_USER comes from skipping the step.
  EXPECT_EQ(std::count(not_root.calls.begin(), not_root.calls.end(), "original_user"), 0);

  Recorder nobody;
  nobody.user = std::nullopt;
  EXPECT_FALSE(build_startup_state({}, nobody.steps()).ORIG_USER);
}

class TkLibrary : public ::testing::Test {
 protected:
  // Writes a Tk script folder that can lack parts. The ttk subfolder is created in either case, so
  // without ttk it is the file ttk.tcl that is missing, not its folder. The version goes into the
  // "package require" line of tk.tcl.
  void make(const std::string& dir, const std::string& version, bool ttk, bool dialogs) {
    fs::create_directories(dir + "/ttk");
    testing::write_file(dir + "/tk.tcl", testing::to_bytes("# Tk library\npackage require -exact Tk " + version + "\n"));
    if (ttk) testing::write_file(dir + "/ttk/ttk.tcl", testing::to_bytes("#\n"));
    if (dialogs)
      for (const char* f : {"msgbox.tcl", "tkfbox.tcl", "dialog.tcl"})
        testing::write_file(dir + "/" + f, testing::to_bytes("#\n"));
  }
  testing::TempDir dir_;
};

TEST_F(TkLibrary, FirstFolderWithTkScriptsDecidesAndMustBeComplete) {
  std::string good = dir_.file("good"), no_ttk = dir_.file("nottk"), no_dialogs = dir_.file("nodlg"),
              old = dir_.file("old");
  make(good, TK_PATCH_LEVEL, true, true);
  make(no_ttk, TK_PATCH_LEVEL, false, true);
  make(no_dialogs, TK_PATCH_LEVEL, true, false);
  make(old, "8.5.19", true, true);
  // The folder "empty" was never created and is passed over. The scripts name the full patch
  // level, but the result is just major and minor.
  EXPECT_EQ(find_tk({dir_.file("empty"), good}), "8.6");
  // The complete second folder does not help: the search stops at the first one holding tk.tcl and
  // fails there.
  EXPECT_THROW(find_tk({no_ttk, good}), TkNotFound);
  EXPECT_THROW(find_tk({no_dialogs}), TkNotFound);
  // Every file is present, so the version 8.5.19 alone rules this folder out.
  EXPECT_THROW(find_tk({old}), TkNotFound);
  EXPECT_THROW(find_tk({}), TkNotFound);
  EXPECT_THROW(find_tk({dir_.file("nothing")}), TkNotFound);
}

TEST(RealStartup, PrintsNothingAndFindsThisMachinesLibraries) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  StartupState st = build_startup_state({"pixelfund"}, real_startup_steps("pixelfund"));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
#if PIXELFUND_HAVE_TSK
  EXPECT_TRUE(st.tsk_loaded());
  EXPECT_FALSE(st.TSK_VERSION_STR.empty());
#else
  // ASSERT ends the test here on failure, because the next line dereferences tsk_error.
  ASSERT_FALSE(st.tsk_loaded());
  EXPECT_EQ(st.tsk_error->kind, "LibraryMissing");
#endif
  EXPECT_TRUE(st.TK_OK);
  EXPECT_TRUE(st.MOUNTS_OK);
  EXPECT_TRUE(st.IMAGE_OK);
  EXPECT_FALSE(st.decoder_error);
  EXPECT_TRUE(st.TK_BRIDGE_OK);
  // HEIF support and the invoking user differ between machines, so both are compared with a direct
  // query instead of a fixed value.
  EXPECT_EQ(st.HEIF_OK, heif_loader_available());
  EXPECT_EQ(st.ORIG_USER, is_root() ? original_user() : std::nullopt);
  EXPECT_FALSE(st.library_search_path.empty());
  EXPECT_EQ(find_tk(), "8.6");
}

// The real decoder step when no helper can start (a process marked as a
// helper starts none): the failure kind and text of the helper.
TEST(RealStartup, AHelperThatCannotStartIsItsOwnFailure) {
  // Comes before the variable is set, so that decoding is initialised in a process not yet marked
  // as a helper.
  init_decoding();
  ::setenv("PIXELFUND_DECODE_HELPER", "1", 1);
  // The result is kept and checked after the variable is removed: a failing ASSERT_TRUE returns at
  // once and would otherwise leave the mark set for later tests.
  std::optional<LoadError> failed = real_startup_steps("pixelfund").decoder();
  ::unsetenv("PIXELFUND_DECODE_HELPER");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, "DecoderStart");
  EXPECT_EQ(failed->message, "ein Hilfsprozess startet keinen weiteren");
}

// The macOS search path comes from dyld's two variables.
TEST(DyldSearchPath, FromTheEnvironmentWithTheFallbackDefault) {
  using V = std::vector<std::string>;
  const V fallback{"/usr/local/lib", "/usr/lib"};
  EXPECT_EQ(dyld_search_path(nullptr, nullptr), fallback);
  EXPECT_EQ(dyld_search_path("", ""), fallback);
  // The first variable's folders go in front of the fallback, and the empty entries from "::" and
  // the trailing colon are dropped.
  EXPECT_EQ(dyld_search_path("/opt/a/lib::/opt/b/lib:", nullptr),
            (V{"/opt/a/lib", "/opt/b/lib", "/usr/local/lib", "/usr/lib"}));
  // The second variable replaces the default folders instead of adding to them.
  EXPECT_EQ(dyld_search_path(nullptr, "/x:/y"), (V{"/x", "/y"}));
  EXPECT_EQ(dyld_search_path("/a b", ":/z:"), (V{"/a b", "/z"}));
}

TEST(StartupState, FixedOnceOverridesForTests) {
  StartupState a;
  a.TSK_VERSION_STR = "first";
  // Throws if the state was already set in this process, so this test cannot be repeated within
  // one run of the program.
  set_startup(a);
  EXPECT_EQ(startup().TSK_VERSION_STR, "first");
  EXPECT_THROW(set_startup(StartupState{}), std::logic_error);
  {
    StartupState b;
    b.TSK_VERSION_STR = "override";
    // Holds until the closing brace; after that startup() must return the state set first, which
    // the refused second call left unchanged.
    StartupOverride o(b);
    EXPECT_EQ(startup().TSK_VERSION_STR, "override");
  }
  EXPECT_EQ(startup().TSK_VERSION_STR, "first");
}

}  // namespace
}  // namespace pixelfund::app
