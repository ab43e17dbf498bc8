// The workflow's tests without Tk: a fake window that implements the
// window's interface (ui/workflow.h) by recording what the workflow has it
// show and answering the user's choices from fields, a timer the test runs,
// and a fixture with the real workflow on it. No X display is needed: the
// fixture hides the display while a test runs, so that a Tk window would
// fail to open.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/workflow.h"
#include "media/scan_session.h"
#include "media/tables.h"
#include "media/thread_set.h"
#include "tests/app/workflow_fixture.h"
#include "ui/workflow.h"

namespace pixelfund::app::testing {

// A window without Tk for the workflow: the user's choices are its public
// fields, what the workflow has it show is recorded in the others, its
// timers run when the test runs them (run_due), its threads are its own.
class FakeWindow final : public ui::WorkflowWindow {
 public:
  // ---- the user's choices, at first as the real window's controls stand:
  // every file type on, 8 KB, the deep scan, names by capture date
  std::optional<std::string> source;
  ExtSet exts = every_ext();
  std::int64_t min_size = 8 * 1024;
  ui::ScanChoice choice;
  bool by_date = true;
  // The selected rows (none: nothing selected).
  std::vector<std::int64_t> selected;
  // Whether a preview is being made.
  bool loading = false;

  // ---- what the window shows
  double progress = 0;
  // "determinate" or "indeterminate", as the real window's bar.
  std::string progress_mode = "determinate";
  std::string status;
  // The finds' indexes shown as rows, in the order they came (every find is
  // shown: the list's filter is the window's own).
  std::vector<std::int64_t> rows;
  bool busy = false;
  // How often the results were cleared, the minimum size normalized, the
  // window closed.
  int cleared = 0;
  int normalized = 0;
  int closed = 0;

  FakeWindow(std::unique_ptr<ui::Dialogs> dialogs) : dialogs_(std::move(dialogs)) {}
  ~FakeWindow() override { threads_.join(); }

  std::optional<std::string> chosen_source() const override { return source; }
  ExtSet _selected_exts() const override { return exts; }
  std::int64_t _min_size_bytes(bool normalize) override {
    if (normalize) ++normalized;
    return min_size;
  }
  ui::ScanChoice scan_choice() const override { return choice; }
  bool names_by_date() const override { return by_date; }
  std::vector<std::int64_t> selected_rows() const override { return selected; }
  std::vector<std::int64_t> shown_rows() const override { return rows; }

  void set_progress(double percent) override { progress = percent; }
  void reset_progress() override {
    progress_mode = "determinate";
    progress = 0;
  }
  void set_indeterminate() override { progress_mode = "indeterminate"; }
  void end_progress() override {
    if (progress_mode == "indeterminate") progress = 0;
    progress_mode = "determinate";
  }
  void set_status(const std::string& text) override { status = text; }
  void clear_results() override {
    ++cleared;
    rows.clear();
  }
  void _add_item(std::int64_t idx) override { rows.push_back(idx); }
  void _set_busy(bool b) override { busy = b; }
  ui::Dialogs& dialogs() override { return *dialogs_; }

  ui::TimerToken schedule(int ms, std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(timer_lock_);
    const ui::TimerToken token{next_timer_++};
    timers_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), token.id,
                       std::move(fn)});
    return token;
  }
  bool preview_loading() const override { return loading; }
  void start_thread(std::function<void()> fn) override { threads_.start(std::move(fn)); }
  void _on_close() override { ++closed; }

  // Runs every timer that is due, in the order they fall due (those they
  // start run in a later call); returns how many ran.
  int run_due() {
    std::vector<Timer> due;
    {
      std::lock_guard<std::mutex> g(timer_lock_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->at <= now) {
          due.push_back(std::move(*it));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.at < b.at; });
    for (Timer& t : due) t.fn();
    return static_cast<int>(due.size());
  }
  static ExtSet every_ext() {
    ExtSet all = PHOTO_EXTS;
    all.insert(RAW_EXTS.begin(), RAW_EXTS.end());
    return all;
  }

  // Drops every timer (the window's end).
  void drop_timers() {
    std::lock_guard<std::mutex> g(timer_lock_);
    timers_.clear();
  }
  bool threads_running() { return threads_.running(); }
  void join_threads() { threads_.join(); }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::uint64_t id;
    std::function<void()> fn;
  };
  std::unique_ptr<ui::Dialogs> dialogs_;
  std::mutex timer_lock_;
  std::vector<Timer> timers_;
  std::uint64_t next_timer_ = 1;
  ThreadSet threads_;
};

// The real workflow on a fake window: the fixture of the workflow tests
// that need no real window.
class FakeWindowTest : public WindowFixture {
 protected:
  std::unique_ptr<FakeWindow> win;
  std::unique_ptr<Workflow> workflow;

  ui::WorkflowWindow& window() override { return *win; }
  void run_window() override { win->run_due(); }

  void SetUp() override {
    // No display while the test runs: nothing here may need one.
    if (const char* d = std::getenv("DISPLAY")) display_ = d;
    unsetenv("DISPLAY");
  }

  // The window and its workflow; the window arms the queue poll 100 ms
  // later, as the real one does.
  void build() {
    start_build();
    win = std::make_unique<FakeWindow>(make_dialogs());
    workflow = std::make_unique<Workflow>(*win, *session, env);
    flow = workflow.get();
    win->schedule(100, [f = flow] { f->poll(); });
  }

  // The window's end, as the real one ends: running work is asked to stop
  // and waited for, then the workflow goes, then the window; the session
  // stays (build() makes a new one).
  void unbuild() {
    if (session) session->stop_event.set();
    if (win) {
      win->join_threads();
      win->drop_timers();
    }
    workflow.reset();
    flow = nullptr;
    win.reset();
    startup_state.reset();
  }

  void TearDown() override {
    unbuild();
    session.reset();
    if (display_) setenv("DISPLAY", display_->c_str(), 1);
  }

  // Starts a scan of `path` as the scan button does and waits until the
  // window is idle again.
  void scan_and_wait(const std::string& path, double seconds = 120) {
    win->source = path;
    flow->start_scan();
    ASSERT_TRUE(pump_until([&] { return !session->busy(); }, seconds)) << "the scan did not end";
  }

 private:
  std::optional<std::string> display_;
};

}  // namespace pixelfund::app::testing
