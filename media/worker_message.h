// What passes between the worker threads and the window: the worker
// messages, the queue that carries them and the stop event. The window
// drains the queue; the scan, recovery and preview workers fill it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/found_item.h"

namespace pixelfund {

// What a worker message asks of the window.
enum class MessageKind { item, progress, status, call, done, error, finished };
// The kind's name, for messages about a message.
const char* kind_name(MessageKind kind);

// The run a "done" message ends: a scan's end shows the scan summary, a
// recovery's its own text.
enum class RunKind { scan, recovery };

// One message from a worker thread to the window. The payload fields that
// its kind uses are filled, the others stay empty.
struct WorkerMessage {
  MessageKind kind = MessageKind::status;
  // item: a batch of finds, in the order they were found.
  std::vector<std::shared_ptr<FoundItem>> items;
  double percent = 0;               // progress: 0 to 100
  std::string title;                // done, error
  std::string text;                 // progress, status, done, error
  RunKind run = RunKind::scan;      // done
  std::string note;                 // done of a scan: the note under its summary (may be empty)
  std::function<void()> call;       // call: run on the GUI thread

  static WorkerMessage make_item(FoundItem found) {
    return make_items({std::make_shared<FoundItem>(std::move(found))});
  }
  static WorkerMessage make_items(std::vector<std::shared_ptr<FoundItem>> finds) {
    WorkerMessage m;
    m.kind = MessageKind::item;
    m.items = std::move(finds);
    return m;
  }
  static WorkerMessage make_progress(double percent, std::string text) {
    WorkerMessage m;
    m.kind = MessageKind::progress;
    m.percent = percent;
    m.text = std::move(text);
    return m;
  }
  static WorkerMessage make_status(std::string text) {
    WorkerMessage m;
    m.kind = MessageKind::status;
    m.text = std::move(text);
    return m;
  }
  static WorkerMessage make_call(std::function<void()> fn) {
    WorkerMessage m;
    m.kind = MessageKind::call;
    m.call = std::move(fn);
    return m;
  }
  static WorkerMessage make_scan_done(std::string title, std::string text, std::string note) {
    WorkerMessage m = titled(MessageKind::done, std::move(title), std::move(text));
    m.run = RunKind::scan;
    m.note = std::move(note);
    return m;
  }
  static WorkerMessage make_recovery_done(std::string title, std::string text) {
    WorkerMessage m = titled(MessageKind::done, std::move(title), std::move(text));
    m.run = RunKind::recovery;
    return m;
  }
  static WorkerMessage make_error(std::string title, std::string text) {
    return titled(MessageKind::error, std::move(title), std::move(text));
  }
  static WorkerMessage make_finished() {
    WorkerMessage m;
    m.kind = MessageKind::finished;
    return m;
  }

 private:
  static WorkerMessage titled(MessageKind kind, std::string title, std::string text) {
    WorkerMessage m;
    m.kind = kind;
    m.title = std::move(title);
    m.text = std::move(text);
    return m;
  }
};

inline const char* kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::item: return "item";
    case MessageKind::progress: return "progress";
    case MessageKind::status: return "status";
    case MessageKind::call: return "call";
    case MessageKind::done: return "done";
    case MessageKind::error: return "error";
    case MessageKind::finished: return "finished";
  }
  return "?";
}

// The queue between the worker threads and the window, without size limit,
// for any number of producers; putting never waits for the consumer.
// Messages come out in two lanes:
// - what must never wait behind finds: status texts, functions run for a
//   preview or another helper thread ("call") and the progress; in the
//   order they were put, except that a progress put while an earlier one
//   still waits takes that one's place (only the latest counts) and its
//   turn behind what was put meanwhile;
// - finds (in batches) and the end messages of a run ("done", "error",
//   "finished"), in the order they were put: a run's end comes after every
//   find it sent.
// The first lane goes first.
class WorkerQueue {
 public:
  // Whether messages of `kind` pass the finds waiting in the queue.
  static bool overtakes_finds(MessageKind kind) {
    return kind == MessageKind::progress || kind == MessageKind::status ||
           kind == MessageKind::call;
  }

  void put(WorkerMessage msg) {
    std::lock_guard<std::mutex> lock(mu_);
    if (observer_) observer_(msg);
    if (!overtakes_finds(msg.kind)) {
      in_order_.push_back(std::move(msg));
      return;
    }
    const std::uint64_t seq = next_seq_++;
    if (msg.kind == MessageKind::progress) {
      progress_.emplace(seq, std::move(msg));
    } else {
      passing_.emplace_back(seq, std::move(msg));
    }
  }
  // The next message, or none when the queue is empty; never waits.
  std::optional<WorkerMessage> get_nowait() {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::optional<WorkerMessage> m = take_passing()) return m;
    if (in_order_.empty()) return std::nullopt;
    WorkerMessage m = std::move(in_order_.front());
    in_order_.pop_front();
    return m;
  }
  // The next message that passes finds, or none; never waits.
  std::optional<WorkerMessage> get_passing_nowait() {
    std::lock_guard<std::mutex> lock(mu_);
    return take_passing();
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return passing_.size() + (progress_ ? 1 : 0) + in_order_.size();
  }
  bool empty() const { return size() == 0; }
  // For tests: `fn` sees every message as it is put, also each progress
  // that a later one replaces (called with the queue's lock held).
  void observe(std::function<void(const WorkerMessage&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    observer_ = std::move(fn);
  }

 private:
  std::optional<WorkerMessage> take_passing() {
    const bool progress_first =
        progress_ && (passing_.empty() || progress_->first < passing_.front().first);
    if (progress_first) {
      WorkerMessage m = std::move(progress_->second);
      progress_.reset();
      return m;
    }
    if (passing_.empty()) return std::nullopt;
    WorkerMessage m = std::move(passing_.front().second);
    passing_.pop_front();
    return m;
  }

  mutable std::mutex mu_;
  std::uint64_t next_seq_ = 0;
  std::deque<std::pair<std::uint64_t, WorkerMessage>> passing_;
  std::optional<std::pair<std::uint64_t, WorkerMessage>> progress_;
  std::deque<WorkerMessage> in_order_;
  std::function<void(const WorkerMessage&)> observer_;
};

// A flag shared between threads: set by the stop button, cleared before a
// worker starts, tested by the running work.
class ThreadEvent {
 public:
  void set() { flag_.store(true, std::memory_order_release); }
  void clear() { flag_.store(false, std::memory_order_release); }
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace pixelfund
