// What the two fixtures of the workflow tests share, the fake window's
// (tests/app/fake_window.h) and the real window's
// (tests/app/workflow_support.h): the workflow's services and the start-up
// state, the dialogs' record and answers, the session with the record of
// the messages put on its queue, and the waits that run the window's
// timers. Nothing here needs Tk: the program without Tk uses it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/workflow.h"
#include "fsscan/sleuthkit.h"
#include "imaging/decode.h"
#include "media/scan_session.h"
#include "media/startup.h"
#include "media/worker_message.h"
#include "tests/support/medium_file.h"
#include "tests/ui/fake_dialogs.h"
#include "ui/workflow.h"

namespace pixelfund::app::testing {

using ui::testing::DialogCall;
using ui::testing::FakeDialogs;

// Every optional library present, as on a complete installation.
inline StartupState full_state() {
  StartupState st;
  if (PIXELFUND_HAVE_TSK) {
    st.TSK_VERSION_STR = "4.12.0";
  } else {
    st.tsk_error = LoadError{"LibraryMissing", "not in this build"};
  }
  st.TK_OK = true;
  st.MOUNTS_OK = true;
  init_decoding();
  st.IMAGE_OK = true;
  st.TK_BRIDGE_OK = true;
  st.HEIF_OK = heif_loader_available();
  return st;
}

// Every message the workers put on a session's queue, recorded as it is put
// (each progress too, where the queue keeps only the latest).
class SentMessages {
 public:
  // Records what is put on `session`'s queue from now on.
  void watch(ScanSession& session) {
    session.q.observe([this](const WorkerMessage& m) {
      std::lock_guard<std::mutex> g(lock_);
      sent_.push_back(m);
    });
  }
  // Every message put since the last call, in the order put; `session`'s
  // queue is emptied (the window does not see them).
  std::vector<WorkerMessage> take(ScanSession& session) {
    while (session.q.get_nowait()) {
    }
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(sent_, {});
  }
  // The finds put so far, in "item" messages (none is taken).
  std::size_t finds() {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    for (const auto& m : sent_) n += m.kind == MessageKind::item ? m.items.size() : 0;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<WorkerMessage> sent_;
};

// The real workflow on a window that the fixture's build() makes.
class WindowFixture : public ::testing::Test {
 protected:
  std::string home = "/home/tester";
  // Services of the workflow; tests change single ones before build(). The
  // program runs without administrator rights from /opt/pf/bin, for the
  // user `home`.
  WorkflowEnv env = tester_env();
  StartupState state = full_state();
  bool answer_yes = false;

  std::vector<DialogCall> dialog_calls;
  std::deque<std::optional<std::string>> file_answers;

  std::optional<StartupOverride> startup_state;
  // The session the window shows and the workflow changes.
  std::unique_ptr<ScanSession> session;
  Workflow* flow = nullptr;
  pixelfund::testing::TempDir tmp;

  // The window the workflow runs on (once built).
  virtual ui::WorkflowWindow& window() = 0;
  // Runs once what is due on the window: its timers (and the real window's
  // other events).
  virtual void run_window() = 0;

  WorkflowEnv tester_env() {
    WorkflowEnv e = WorkflowEnv::system();
    e.is_root = [] { return false; };
    e.user_home = [this] { return home; };
    e.exe_path = "/opt/pf/bin/pixelfund";
    return e;
  }

  // The start of a build(): the start-up state in force, and a new session
  // whose messages are recorded.
  void start_build() {
    startup_state.emplace(state);
    session = std::make_unique<ScanSession>();
    sent_.watch(*session);
  }
  // The window's dialogs: they record each call in `dialog_calls` and
  // answer from `file_answers` and `answer_yes`.
  std::unique_ptr<FakeDialogs> make_dialogs() {
    auto dialogs = std::make_unique<FakeDialogs>(&dialog_calls, &file_answers);
    dialogs->yes = &answer_yes;
    return dialogs;
  }

  // Every message put on the queue since the last call, in the order put
  // (each progress too, where the queue keeps only the latest); the queue
  // is emptied (the window does not see them).
  std::vector<WorkerMessage> take_sent() { return sent_.take(*session); }

  // The finds put on the queue so far, in "item" messages (none is taken).
  std::size_t finds_sent() { return sent_.finds(); }

  // Runs the window until `done` holds or `seconds` have passed.
  bool pump_until(const std::function<bool()>& done, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      run_window();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run_window();
    return true;
  }
  void wait_ms(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pump_until([&] { return std::chrono::steady_clock::now() >= end; });
  }

  // Enters or leaves a busy state as the workflow does: the session holds
  // it, the window shows it.
  void set_busy(bool busy, Activity activity = Activity::scan) {
    session->set_activity(busy ? activity : Activity::idle);
    window()._set_busy(busy);
  }
  // A find added to the session and shown, as the queue poll adds one.
  void add_find(FoundItem f) {
    window()._add_item(session->add_item(std::make_shared<FoundItem>(std::move(f))));
  }

  // The dialogs of a kind, in order.
  std::vector<DialogCall> dialogs_of(const std::string& kind) const {
    std::vector<DialogCall> out;
    for (const auto& c : dialog_calls) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }

 private:
  SentMessages sent_;
};

}  // namespace pixelfund::app::testing
