// What the program knows about the unreadable places of a medium, shared by
// every reader of it: the map of unreadable ranges found so far, whether the
// medium has stopped answering, and whether a read of it is waiting for the
// device. A range that is known to be unreadable is answered with its error
// at once and never asked of the device again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/errors.h"

namespace pixelfund {

// A stretch [start, end) of the medium (or of a file on it) that could not be
// read, with the error its read gave.
struct UnreadableRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  int err = 0;
  bool operator==(const UnreadableRange&) const = default;
};

// The unreadable ranges of one medium: disjoint, ascending; ranges that touch
// or overlap are merged (the error of the earlier one is kept, the end of
// the one that reaches farther). Safe to use from several threads.
//
// The map stays bounded, as a rescue tool's map does: while it holds up to
// MAX_RANGES ranges (a few MB) every range is exact; beyond that it is made
// coarser until it holds half as many: first each region where most sectors
// fail becomes one unreadable area (ranges whose gap is no longer than one
// of them merge), then, where unreadable sectors lie scattered all over a
// large medium, ranges closer than a growing gap merge. The readable sectors
// inside a merged area are given up (the search that met them has read them
// once already).
class BadAreaMap {
 public:
  static constexpr std::size_t MAX_RANGES = 32768;
  void add(std::int64_t start, std::int64_t end, int err);
  // The known ranges that overlap [off, off + n), cut to it, ascending.
  std::vector<UnreadableRange> within(std::int64_t off, std::int64_t n) const;
  // The whole known range that holds byte `off`, if any.
  std::optional<UnreadableRange> holding(std::int64_t off) const;
  // Takes [start, end) out of the ranges (cutting those that reach into it).
  void remove(std::int64_t start, std::int64_t end);
  std::vector<UnreadableRange> all() const;
  bool empty() const;
  // The ranges held, and the largest gap merged so far (0 while every
  // range is exact).
  std::size_t count() const;
  std::int64_t merge_gap() const;

 private:
  void coarsen();  // lock_ held
  mutable std::mutex lock_;
  std::map<std::int64_t, UnreadableRange> by_start_;
  std::int64_t gap_ = 0;
};

// The medium did not answer a read that read fine before, after a stretch in
// which every read failed: it is taken as gone, and every further read fails
// at once with this error instead of waiting for the device again.
class MediumGone : public OsError {
 public:
  explicit MediumGone(const std::string& what) : OsError(EIO, what) {}
};

// The text of MediumGone.
extern const char* const MEDIUM_GONE_TEXT;

// Everything the readers of one medium share during one scan. The scan
// session makes one for each scan (media/scan_session.h) and hands it to
// every reader of that scan: the scan's own, the previews' and the
// recovery's. A new scan gets a new one (it may be another card in the same
// reader); readers still open keep theirs.
class MediumState {
 public:
  BadAreaMap bad;
  // Sectors that a read which failed has asked of the device once without
  // the search settling them: the read ended at its failing request and
  // only the part its caller needed was searched. One of them may be
  // unreadable and asked once already, so each is asked again only alone
  // (found to the sector if it fails); a sector leaves this map once it has
  // been read alone or found unreadable.
  BadAreaMap asked_once;

  // One search for unreadable sectors at a time: a second reader that meets
  // the same failure waits and then finds it in the map.
  std::mutex search_lock;

  bool gone() const { return gone_.load(std::memory_order_acquire); }
  void set_gone() { gone_.store(true, std::memory_order_release); }

  // A sector that read fine: the gone test asks it again.
  void note_good(std::int64_t off) {
    last_good_.store(off, std::memory_order_relaxed);
    failed_in_row_.store(0, std::memory_order_relaxed);
  }
  std::int64_t last_good() const { return last_good_.load(std::memory_order_relaxed); }
  // Counts a failed device read; returns the failed reads since the last
  // good one.
  int note_failure() { return failed_in_row_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void reset_failures() { failed_in_row_.store(0, std::memory_order_relaxed); }
  // Whether any read of the medium has failed: from then on its reads go to
  // the device in requests no larger than the device's own largest one.
  bool has_failed() const { return has_failed_.load(std::memory_order_relaxed); }
  void set_failed() { has_failed_.store(true, std::memory_order_relaxed); }

  // Device reads under way: the milliseconds (steady clock) since one of
  // them started or ended last, while at least one is under way; 0 while
  // none is.
  void read_started();
  void read_ended();
  std::int64_t waiting_ms() const;
  // The end of the latest read asked of the device (-1 before the first):
  // where a long search of the medium has got to.
  void note_position(std::int64_t end) { position_.store(end, std::memory_order_relaxed); }
  std::int64_t position() const { return position_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> gone_{false};
  std::atomic<std::int64_t> last_good_{-1};
  std::atomic<int> failed_in_row_{0};
  std::atomic<bool> has_failed_{false};
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> last_event_ms_{0};
  std::atomic<std::int64_t> position_{-1};
};

}  // namespace pixelfund
