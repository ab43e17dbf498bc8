// Shared pieces of the window tests: a window whose later-built operations
// only record that they were called, dialogs that answer from a script, and
// a fixture with a real Tk root window.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media/startup.h"
#include "tests/ui/fake_dialogs.h"
#include "ui/app.h"
#include "ui/tk.h"

namespace pixelfund::ui::testing {

// What the window's controls and timer called, recorded by the probes.
struct ProbeCalls {
  std::vector<std::string> calls;
  std::vector<std::chrono::steady_clock::time_point> polled_at;
};

// A workflow whose operations only record that they were called.
class ProbeWorkflow : public Workflow {
 public:
  explicit ProbeWorkflow(ProbeCalls* rec) : rec_(rec) {}
  // Recorded apart from `calls`: the one-shot poll timer fires whenever the
  // event loop runs 100 ms after construction, which on a loaded machine can
  // fall inside any test's recorded calls.
  void poll() override { rec_->polled_at.push_back(std::chrono::steady_clock::now()); }
  void start_scan() override { rec_->calls.push_back("start_scan"); }
  void recover_selected() override { rec_->calls.push_back("recover_selected"); }
  void recover_all() override { rec_->calls.push_back("recover_all"); }
  void elevate() override { rec_->calls.push_back("elevate"); }
  void ask_elevate() override { rec_->calls.push_back("ask_elevate"); }

 private:
  ProbeCalls* rec_;
};

// The window with the probe workflow, and its own operations of later parts
// replaced by probes.
class ProbeApp : public ProbeCalls, public PixelfundApp {
 public:
  ProbeApp(tk::Interp& root, ScanSession& session, WindowEnv env, std::unique_ptr<Dialogs> dialogs)
      : ProbeCalls(),
        PixelfundApp(root, session, std::move(env), std::move(dialogs),
                     [this](WorkflowWindow&, ScanSession&) {
                       return std::make_unique<ProbeWorkflow>(static_cast<ProbeCalls*>(this));
                     }) {
    constructed_at = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point constructed_at;

  void _refilter() override { calls.push_back("_refilter"); }
  void _on_close() override {
    calls.push_back("_on_close");
    PixelfundApp::_on_close();
  }
  void _on_select() override { calls.push_back("_on_select"); }
};

inline StartupState tsk_state(bool loaded) {
  StartupState st;
  if (loaded) {
    st.TSK_VERSION_STR = "4.12.0";
  } else {
    st.tsk_error = LoadError{"OSError", "libtsk.so.19: cannot open shared object file"};
  }
  st.TK_OK = true;
  return st;
}

class WindowTest : public ::testing::Test {
 protected:
  // Options of the window to build; change before build().
  bool tsk_loaded = true;
  bool root_user = false;
  std::vector<DeviceEntry> devices;
  bool devices_fail = false;
  bool home_fail = false;
  std::string windowing_system;  // empty: as Tk reports it
  std::string home = "/home/tester";
  // Whether the system's fonts draw the lock before the restart button.
  bool lock_font = true;

  std::vector<DialogCall> dialog_calls;
  std::deque<std::optional<std::string>> file_answers;

  std::optional<tk::Interp> in;
  std::optional<StartupOverride> startup_state;
  // The session the window shows (the workflow's part in these tests).
  std::unique_ptr<ScanSession> session;
  std::unique_ptr<ProbeApp> app;

  void build() {
    startup_state.emplace(tsk_state(tsk_loaded));
    in.emplace();
    WindowEnv env;
    env.has_euid = true;
    env.is_root = [this] { return root_user; };
    env.list_devices = [this] {
      if (devices_fail) throw std::runtime_error("Laufwerksliste kaputt");
      return devices;
    };
    env.user_home = [this] {
      if (home_fail) throw std::runtime_error("Kein Benutzerordner");
      return home;
    };
    env.exe_path = "/opt/pf/bin/pixelfund";
    env.font_has = [this](char32_t c) { return c == LOCK_GLYPH && lock_font; };
    env.windowing_system = windowing_system;
    session = std::make_unique<ScanSession>();
    app = std::make_unique<ProbeApp>(*in, *session, env,
                                     std::make_unique<FakeDialogs>(&dialog_calls, &file_answers));
    in->update();
  }

  void TearDown() override {
    app.reset();
    session.reset();
    in.reset();
    startup_state.reset();
  }

  // Enters or leaves a busy state as the workflow does: the session holds
  // it, the window shows it.
  void set_busy(bool busy, Activity activity = Activity::scan) {
    session->set_activity(busy ? activity : Activity::idle);
    app->_set_busy(busy);
  }
  // A find added to the session and shown, as the queue poll adds one.
  void add_find(FoundItem f) { app->_add_item(session->add_item(std::make_shared<FoundItem>(std::move(f)))); }

  // Shortcuts over Tcl.
  tk::Obj call(std::initializer_list<tk::Obj> words) { return in->call(words); }
  std::string str(std::initializer_list<tk::Obj> words) { return in->call(words).str(); }
  long long num(std::initializer_list<tk::Obj> words) { return in->call(words).to_int(); }
  tk::Widget w(const std::string& path) { return tk::Widget(*in, path); }
  // The result list and its context menu, by their paths (the layout the
  // screenshot tests pin).
  tk::Widget result_list() { return w(".paned.list.tree"); }
  tk::Widget list_menu() { return w(".paned.list.tree.menu"); }
  void invoke(const std::string& path) { in->call({path, "invoke"}); }
  // One option of a widget's grid placement ("?" when it has none).
  std::string grid_opt(const std::string& path, const std::string& key) {
    std::vector<std::string> info = in->call({"grid", "info", path}).strings();
    for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
      if (info[i] == key) return info[i + 1];
    }
    return "?";
  }
  // Presses "Laufwerke suchen" and, as the queue poll does, hands the
  // listing's result to the window once it has come.
  void detect() {
    invoke(".src.detect");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app->listing_devices() && std::chrono::steady_clock::now() < end) {
      while (auto m = session->q.get_nowait())
        if (m->kind == MessageKind::call && m->call) m->call();
      in->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(app->listing_devices()) << "the drive listing did not end";
  }
  // Waits `ms` milliseconds while the event loop runs.
  void wait_ms(int ms) {
    in->eval_fixed("set ::pf_wait 0");
    in->call({"after", ms, "set ::pf_wait 1"});
    in->eval_fixed("vwait ::pf_wait");
  }
};

}  // namespace pixelfund::ui::testing
