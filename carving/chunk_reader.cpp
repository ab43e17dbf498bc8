/*
 * Serves a parser's reads during the scan by trying the held chunk first, then the read-ahead
 * behind it, and asking the medium's reader only for bytes neither holds. One request can cross
 * several of these holders, so pread_view and read stitch it together piece by piece until it is
 * full, the data ends or an unreadable byte comes up. An unreadable byte in the middle shortens
 * the result, while one at the very start throws OsError. Ranges met on the way are remembered for
 * known_unreadable. The lock guards calls into the inner reader only, not this object's own state.
 */
#include "carving/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "media/errors.h"

namespace pixelfund {

// An empty view has two meanings, told apart by `stopped`: false means no holder has the byte at
// off, true means it is held but unreadable, with the code in err. The view points into the
// holder's memory and may be shorter than n.
ByteView ChunkReader::held(std::int64_t off, std::int64_t n, bool& stopped, int& err) {
  stopped = false;
  auto cut = [&](ByteView v, std::int64_t at, const std::vector<UnreadableRange>& holes) {
    // v holds the bytes from `at` on; they end at the first unreadable one.
    const std::int64_t e = at + static_cast<std::int64_t>(v.size());
    // The first overlapping range decides the cut, so the list must be in ascending order. With at
    // = 1000 and a range from 1512 on, 512 bytes remain.
    for (const auto& h : holes) {
      if (h.end <= at || h.start >= e) continue;
      stopped = true;
      err = h.err;
      // The chunk's own ranges are already reported from holes_, so only those of the read-ahead
      // are noted.
      if (&holes != &holes_) note_met(h);
      return h.start <= at ? ByteView{} : v.first(static_cast<std::size_t>(h.start - at));
    }
    return v;
  };
  // The chunk's parts: its bytes from start_ on, and those behind them.
  for (const auto& [part, at] : {std::pair{data_, start_}, std::pair{more_, end()}}) {
    const auto len = static_cast<std::int64_t>(part.size());
    if (off >= at && off - at < len)
      return cut(part.subspan(static_cast<std::size_t>(off - at),
                              static_cast<std::size_t>(std::min(n, at + len - off))),
                 off, holes_);
  }
  // The test uses the range asked for, so only a read that falls inside it waits for the second
  // thread. A failed or short read-ahead falls through to the empty view.
  if (ahead_n_ > 0 && off >= ahead_start_ && off - ahead_start_ < ahead_n_) {
    if (const SalvagedView* a = ahead_wait_()) {
      const std::int64_t aend = ahead_start_ + static_cast<std::int64_t>(a->data.size());
      if (off < aend) {
        const std::int64_t take = std::min(n, aend - off);
        // A high-water mark, taken before the cut at an unreadable byte.
        ahead_served_ = std::max(ahead_served_, off + take);
        return cut(a->data.subspan(static_cast<std::size_t>(off - ahead_start_),
                                   static_cast<std::size_t>(take)),
                   off, a->bad);
      }
    }
  }
  return {};
}

// The comparisons are strict: a holder starting exactly at off that could not serve it must not
// limit the medium's read to zero bytes.
std::int64_t ChunkReader::next_held(std::int64_t off) const {
  std::int64_t at = INT64_MAX;
  if (!data_.empty() && start_ > off) at = std::min(at, start_);
  if (ahead_n_ > 0 && ahead_start_ > off) at = std::min(at, ahead_start_);
  return at;
}

ByteView ChunkReader::from_medium(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  n = std::min(n, next_held(off) - off);
  SalvagedView v;
  if (lock_) {
    std::lock_guard<std::mutex> g(*lock_);
    v = inner_.salvage_view(off, n, buf, {}, SALVAGE_SECTOR);
  } else {
    v = inner_.salvage_view(off, n, buf, {}, SALVAGE_SECTOR);
  }
  if (v.bad.empty()) return v.data;
  met_unreadable_ = true;
  for (const auto& u : v.bad) note_met(u);
  if (v.bad.front().start <= off)
    throw OsError(v.bad.front().err, "nicht lesbarer Bereich ab Byte " + std::to_string(off));
  return v.data.first(static_cast<std::size_t>(v.bad.front().start - off));
}

ByteView ChunkReader::pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  if (off < 0 || off >= size_ || n <= 0) return {};
  n = std::min(n, size_ - off);
  bool stopped = false;
  int err = 0;
  ByteView first = held(off, n, stopped, err);
  bool medium = false;
  if (first.empty()) {
    if (stopped) {
      met_unreadable_ = true;
      throw OsError(err, "nicht lesbarer Bereich ab Byte " + std::to_string(off));
    }
    first = from_medium(off, n, buf);
    medium = true;
  }
  if (stopped) met_unreadable_ = true;
  // With at = 100 and a chunk starting at 500, a medium part of 400 bytes reaches held bytes and
  // the read goes on; one of 300 bytes ends it.
  auto ends_here = [&](bool from_medium_part, std::int64_t at, std::size_t len) {
    // A part ends the read at an unreadable byte, at the end of the data,
    // or (from the medium) anywhere but where held bytes begin.
    return stopped || len == 0 ||
           (from_medium_part && at + static_cast<std::int64_t>(len) != next_held(at));
  };
  // A request that one part satisfies returns that view without copying.
  if (static_cast<std::int64_t>(first.size()) == n || ends_here(medium, off, first.size())) return first;
  // Runs on past the first part: what it holds, then the rest from the next
  // holder or the medium, up to the first unreadable byte.
  Bytes head;
  // Saved before reserve, which may replace the memory the view points to.
  if (medium) head.assign(first.begin(), first.end());  // lives in buf
  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(n));
  std::memcpy(dst, medium ? head.data() : first.data(), first.size());
  std::size_t got = first.size();
  while (static_cast<std::int64_t>(got) < n) {
    const std::int64_t at = off + static_cast<std::int64_t>(got);
    const std::int64_t rem = n - static_cast<std::int64_t>(got);
    ByteView part = held(at, rem, stopped, err);
    const bool from = part.empty() && !stopped;
    if (from) {
      try {
        // Read into rest_ because buf already holds the bytes assembled so far.
        part = from_medium(at, rem, rest_);
      } catch (const MediumGone&) {
        throw;
      } catch (const OsError&) {
        break;  // unreadable right here: the bytes before it
      }
    }
    if (stopped) met_unreadable_ = true;
    if (!part.empty()) std::memcpy(dst + got, part.data(), part.size());
    got += part.size();
    if (ends_here(from, at, part.size())) break;
  }
  return ByteView(dst, got);
}

Bytes ChunkReader::read(std::int64_t off, std::int64_t n) {
  if (off < 0 || off >= size_ || n <= 0) return {};
  n = std::min(n, size_ - off);
  Bytes out;
  while (static_cast<std::int64_t>(out.size()) < n) {
    const std::int64_t at = off + static_cast<std::int64_t>(out.size());
    const std::int64_t rem = n - static_cast<std::int64_t>(out.size());
    bool stopped = false;
    int err = 0;
    const ByteView part = held(at, rem, stopped, err);
    if (part.empty() && stopped) {
      met_unreadable_ = true;
      if (out.empty()) throw OsError(err, "nicht lesbarer Bereich ab Byte " + std::to_string(at));
      break;
    }
    if (part.empty()) {
      // The medium's small-read path; where it fails, the bytes up to the
      // first unreadable one.
      Bytes rest;
      // Stops where held bytes begin, so the next turn of the loop takes those from memory.
      const std::int64_t until = std::min(rem, next_held(at) - at);
      try {
        if (lock_) {
          std::lock_guard<std::mutex> g(*lock_);
          rest = inner_.read(at, until);
        } else {
          rest = inner_.read(at, until);
        }
      } catch (const MediumGone&) {
        // A medium that is gone must leave the read as an error, not pass for a short read.
        throw;
      } catch (const OsError&) {
        met_unreadable_ = true;
        ReadBuffer tmp;
        ByteView v;
        try {
          v = from_medium(at, rem, tmp);
        } catch (const MediumGone&) {
          throw;
        } catch (const OsError&) {
          if (out.empty()) throw;
          break;
        }
        rest.assign(v.begin(), v.end());
        if (out.empty()) return rest;
        out.insert(out.end(), rest.begin(), rest.end());
        break;
      }
      const bool whole = static_cast<std::int64_t>(rest.size()) == until;
      // A first piece that already completes or ends the request is returned as it is.
      if (out.empty() && (!whole || until == rem)) return rest;
      out.insert(out.end(), rest.begin(), rest.end());
      if (!whole || until == rem) break;
      continue;
    }
    out.insert(out.end(), part.begin(), part.end());
    if (stopped) {
      met_unreadable_ = true;
      break;
    }
  }
  return out;
}

// Only a repeat of the latest range is dropped. When the list is full the oldest entry goes, but
// met_unreadable_ stays true.
void ChunkReader::note_met(const UnreadableRange& u) {
  if (!met_.empty() && met_.back() == u) return;
  if (met_.size() == MET_KEPT) met_.erase(met_.begin());
  met_.push_back(u);
}

// Sorted by start but not merged, so a range known from two sources can appear twice. For off =
// 1000 and n = 500, a held range 1400 to 2000 is given as 1400 to 1500.
std::vector<UnreadableRange> ChunkReader::known_unreadable(std::int64_t off, std::int64_t n) const {
  std::vector<UnreadableRange> out = inner_.known_unreadable(off, n);
  const std::int64_t end = off + n;
  for (const auto* list : {&holes_, &met_})
    for (const auto& h : *list)
      if (h.start < end && h.end > off) out.push_back({std::max(h.start, off), std::min(h.end, end), h.err});
  std::sort(out.begin(), out.end(),
            [](const UnreadableRange& a, const UnreadableRange& b) { return a.start < b.start; });
  return out;
}

}  // namespace pixelfund
