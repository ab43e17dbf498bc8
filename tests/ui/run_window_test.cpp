// The window's run: the main loop until the window is closed, exit status
// 0, the error of a missing display, and when the restart question applies.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ui/window_support.h"
#include "ui/window.h"

namespace pixelfund::ui::testing {
namespace {

TEST(RunWindow, RestartQuestionNeedsAllFourConditions) {
  struct Case {
    std::vector<std::string> args;
    bool has_euid;
    bool root;
    bool asks;
  };
  for (const Case& c : std::vector<Case>{
           {{}, true, false, true},
           {{"--irgendwas", "x"}, true, false, true},
           {{}, false, false, false},
           {{}, true, true, false},
           {{"--elevated"}, true, false, false},
           {{"a", "--no-elevate"}, true, false, false},
           {{"--no-elevate", "--no-elevate"}, true, false, false},
           {{"--NO-ELEVATE"}, true, false, true},   // other case: not the switch
           {{"--elevated=1"}, true, false, true},   // value attached: not the switch
           {{"--elevated", "--no-elevate"}, true, true, false},
       }) {
    int root_calls = 0;
    bool asks = restart_question_applies(c.args, c.has_euid, [&] {
      ++root_calls;
      return c.root;
    });
    EXPECT_EQ(asks, c.asks);
    EXPECT_EQ(root_calls, c.has_euid ? 1 : 0);
  }
}

TEST_F(WindowTest, RunsTheMainLoopUntilTheWindowIsClosed) {
  startup_state.emplace(tsk_state(true));
  in.emplace();
  WindowEnv env;
  env.is_root = [] { return false; };
  env.exe_path = "/x/pixelfund";
  bool built = false;
  // The window closes from inside the loop, as the user would close it.
  in->after(150, [&] {
    built = in->call({"winfo", "exists", ".scan.buttons.scan"}).to_bool();
    in->call({"destroy", "."});
  });
  int rc = run_window_in(*in, {"--no-elevate"}, env,
                         std::make_unique<FakeDialogs>(&dialog_calls, &file_answers));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(built);
  EXPECT_FALSE(in->root_exists());
  EXPECT_TRUE(dialog_calls.empty());
}

TEST(RunWindow, WithoutADisplayItThrowsTheTkError) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  try {
    run_window({"--no-elevate"});
    ADD_FAILURE() << "the window ran without a display";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("display"), std::string::npos) << e.what();
  }
  if (old) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace pixelfund::ui::testing
