// Every message the workers put on a session's queue, recorded as it is put
// (each progress too, where the queue keeps only the latest): the window
// fixtures of the workflow tests (fake and real) hold one each.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "media/scan_session.h"
#include "media/worker_message.h"

namespace pixelfund::app::testing {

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

}  // namespace pixelfund::app::testing
