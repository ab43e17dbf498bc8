// What passes between the worker threads and the window: the worker
// messages, the queue that carries them and the stop event. The window
// drains the queue; the scan, recovery and preview workers fill it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
  std::shared_ptr<FoundItem> item;  // item
  double percent = 0;               // progress: 0 to 100
  std::string title;                // done, error
  std::string text;                 // progress, status, done, error
  RunKind run = RunKind::scan;      // done
  std::string note;                 // done of a scan: the note under its summary (may be empty)
  std::function<void()> call;       // call: run on the GUI thread

  static WorkerMessage make_item(FoundItem found) {
    WorkerMessage m;
    m.kind = MessageKind::item;
    m.item = std::make_shared<FoundItem>(std::move(found));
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

// A first-in first-out queue without size limit, for any number of
// producers; putting never waits for the consumer.
template <class T>
class MessageQueue {
 public:
  void put(T msg) {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(msg));
  }
  // The next message, or none when the queue is empty; never waits.
  std::optional<T> get_nowait() {
    std::lock_guard<std::mutex> lock(mu_);
    if (q_.empty()) return std::nullopt;
    T msg = std::move(q_.front());
    q_.pop_front();
    return msg;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return q_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mu_;
  std::deque<T> q_;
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
