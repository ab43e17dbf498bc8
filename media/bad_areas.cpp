#include "media/bad_areas.h"

#include <algorithm>
#include <chrono>

namespace pixelfund {

const char* const MEDIUM_GONE_TEXT = "Das Laufwerk antwortet nicht mehr";

// ------------------------------------------------------------ BadAreaMap

void BadAreaMap::add(std::int64_t start, std::int64_t end, int err) {
  if (end <= start) return;
  std::lock_guard<std::mutex> g(lock_);
  UnreadableRange r{start, end, err};
  // The first range that could touch: the last one starting at or before
  // `start`, else the first behind it.
  auto it = by_start_.upper_bound(start);
  if (it != by_start_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.end >= start) it = prev;
  }
  while (it != by_start_.end() && it->second.start <= r.end) {
    if (it->second.start < r.start) {
      r.start = it->second.start;
      r.err = it->second.err;
    }
    r.end = std::max(r.end, it->second.end);
    it = by_start_.erase(it);
  }
  by_start_.emplace(r.start, r);
  if (by_start_.size() > MAX_RANGES) coarsen();
}

namespace {

using RangeMap = std::map<std::int64_t, UnreadableRange>;

// One pass over the ranges: neighbours at most `gap` apart become one area;
// with `mostly`, only where the gap is no longer than one of the two (the
// merged area then holds more unreadable bytes than readable ones).
RangeMap merged(const RangeMap& in, std::int64_t gap, bool mostly, std::int64_t& widest) {
  RangeMap out;
  auto last = out.end();
  std::int64_t last_len = 0;  // of the latest range merged in
  for (const auto& [s, r] : in) {
    if (last != out.end()) {
      const std::int64_t between = r.start - last->second.end;
      const std::int64_t len = r.end - r.start;
      if (between <= gap && (!mostly || between <= std::max(last_len, len))) {
        last->second.end = std::max(last->second.end, r.end);
        last_len = len;
        widest = std::max(widest, between);
        continue;
      }
    }
    last = out.emplace_hint(out.end(), r.start, r);
    last_len = r.end - r.start;
  }
  return out;
}

}  // namespace

// Merges ranges until the map holds at most half its bound, so that it has
// room to grow again before the next pass. First regions where most sectors
// fail become one area each (gaps from one sector up to MOSTLY_GAP_MAX);
// where that is not enough (unreadable sectors scattered all over a large
// medium), ranges closer than a growing gap are merged whatever lies
// between.
void BadAreaMap::coarsen() {
  constexpr std::int64_t MOSTLY_GAP_MAX = 1024 * 1024;
  for (std::int64_t gap = 512; gap <= MOSTLY_GAP_MAX && by_start_.size() > MAX_RANGES / 2; gap *= 2) {
    by_start_ = merged(by_start_, gap, true, gap_);
  }
  for (std::int64_t gap = 512; by_start_.size() > MAX_RANGES / 2; gap *= 2) {
    by_start_ = merged(by_start_, gap, false, gap_);
  }
}

std::size_t BadAreaMap::count() const {
  std::lock_guard<std::mutex> g(lock_);
  return by_start_.size();
}

std::int64_t BadAreaMap::merge_gap() const {
  std::lock_guard<std::mutex> g(lock_);
  return gap_;
}

std::vector<UnreadableRange> BadAreaMap::within(std::int64_t off, std::int64_t n) const {
  std::vector<UnreadableRange> out;
  if (n <= 0) return out;
  const std::int64_t end = off > INT64_MAX - n ? INT64_MAX : off + n;
  std::lock_guard<std::mutex> g(lock_);
  auto it = by_start_.upper_bound(off);
  if (it != by_start_.begin()) --it;
  for (; it != by_start_.end() && it->second.start < end; ++it) {
    const UnreadableRange& r = it->second;
    if (r.end <= off) continue;
    out.push_back({std::max(r.start, off), std::min(r.end, end), r.err});
  }
  return out;
}

std::optional<UnreadableRange> BadAreaMap::holding(std::int64_t off) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = by_start_.upper_bound(off);
  if (it == by_start_.begin()) return std::nullopt;
  --it;
  if (it->second.end <= off) return std::nullopt;
  return it->second;
}

void BadAreaMap::remove(std::int64_t start, std::int64_t end) {
  if (end <= start) return;
  std::lock_guard<std::mutex> g(lock_);
  auto it = by_start_.upper_bound(start);
  if (it != by_start_.begin()) --it;
  while (it != by_start_.end() && it->second.start < end) {
    const UnreadableRange r = it->second;
    if (r.end <= start) {
      ++it;
      continue;
    }
    it = by_start_.erase(it);
    if (r.start < start) by_start_.emplace(r.start, UnreadableRange{r.start, start, r.err});
    if (r.end > end) {
      by_start_.emplace(end, UnreadableRange{end, r.end, r.err});
      break;
    }
  }
}

std::vector<UnreadableRange> BadAreaMap::all() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<UnreadableRange> out;
  out.reserve(by_start_.size());
  for (const auto& [s, r] : by_start_) out.push_back(r);
  return out;
}

bool BadAreaMap::empty() const {
  std::lock_guard<std::mutex> g(lock_);
  return by_start_.empty();
}

// ------------------------------------------------------------ MediumState

namespace {

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void MediumState::read_started() {
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  last_event_ms_.store(steady_ms(), std::memory_order_relaxed);
}

void MediumState::read_ended() {
  last_event_ms_.store(steady_ms(), std::memory_order_relaxed);
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t MediumState::waiting_ms() const {
  if (in_flight_.load(std::memory_order_relaxed) <= 0) return 0;
  return std::max<std::int64_t>(steady_ms() - last_event_ms_.load(std::memory_order_relaxed), 1);
}

}  // namespace pixelfund
