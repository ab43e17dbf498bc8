// The scan the window shows and the work on it: the finds of the current
// scan, the source they came from and whether a scan or a recovery runs,
// with what the worker threads share with the window (the message queue,
// the stop signal and the lock of reads through filesystem finds). The
// workflow changes it; the window, the preview and the workers read it.
// The window's run (ui/window.cpp) makes the one session of the program,
// apart from the window, and gives it to the window and its workflow; it
// outlives both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/bad_areas.h"
#include "media/found_item.h"
#include "media/worker_message.h"

namespace pixelfund {

using ItemList = std::vector<std::shared_ptr<FoundItem>>;

// What the window is busy with.
enum class Activity { idle, scan, recovery };

class ScanSession {
 public:
  // ---- shared with the worker threads
  // Messages from the worker threads to the window (any thread puts, the
  // GUI thread takes).
  WorkerQueue q;
  // The one stop signal of scans and recoveries: set by the stop button and
  // when the window closes, cleared before a worker starts.
  ThreadEvent stop_event;
  // Set (with stop_event) when the window closes: work in hand is not
  // finished then, only what is done already is brought to its end.
  ThreadEvent closing;
  // Taken around every read of a filesystem find outside the scan (each
  // block a preview or the recovery worker reads): the reader and the
  // library under the scan's filesystems serve one thread at a time.
  std::mutex fs_read_lock;

  // ---- GUI thread
  // The finds of the current scan in arrival order; a find's index is its
  // row id in the result list.
  const ItemList& items() const { return items_; }
  // The find at `index`, or null.
  std::shared_ptr<FoundItem> item(std::int64_t index) const {
    if (index < 0 || index >= static_cast<std::int64_t>(items_.size())) return nullptr;
    return items_[static_cast<std::size_t>(index)];
  }
  // Appends a find that has arrived; returns its index.
  std::int64_t add_item(std::shared_ptr<FoundItem> item) {
    items_.push_back(std::move(item));
    return static_cast<std::int64_t>(items_.size()) - 1;
  }
  // A scan of `src` begins: no finds yet, `src` the scanned source, and a
  // fresh map of the medium's unreadable places (it may be another card in
  // the same reader).
  void begin_scan(std::string src) {
    items_ = {};
    scanned_source_ = std::move(src);
    medium_ = std::make_shared<MediumState>();
  }
  // What the readers of the current scan share (its map of unreadable
  // ranges, whether the medium answers): the scan's readers, the previews'
  // and the recovery's are opened with it, so that a sector found
  // unreadable is never asked of the device again during that scan. Before
  // the first scan, a state no reader shares yet.
  const std::shared_ptr<MediumState>& medium() const { return medium_; }
  // The drive or image file last scanned (none before the first scan).
  const std::optional<std::string>& scanned_source() const { return scanned_source_; }
  // Names another source for the finds listed (begin_scan names it with an
  // empty list).
  void set_scanned_source(std::string src) { scanned_source_ = std::move(src); }

  Activity activity() const { return activity_; }
  bool busy() const { return activity_ != Activity::idle; }
  void set_activity(Activity a) { activity_ = a; }

 private:
  ItemList items_;
  std::optional<std::string> scanned_source_;
  std::shared_ptr<MediumState> medium_ = std::make_shared<MediumState>();
  Activity activity_ = Activity::idle;
};

}  // namespace pixelfund
