#include "media/salvage.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "media/errors.h"

namespace pixelfund {

namespace {

std::int64_t round_down(std::int64_t v, std::int64_t s) { return v / s * s; }
std::int64_t round_up(std::int64_t v, std::int64_t s) {
  return v > INT64_MAX - s ? INT64_MAX / s * s : (v + s - 1) / s * s;
}

// Below this many sectors between an unreadable probe and a readable one,
// the end of an unreadable area is trimmed back sector by sector; above it,
// the gap is halved first.
constexpr std::int64_t BACK_TRIM_SECTORS = 64;

// One search over [base, end) of a device into dst. Every read it makes is
// of whole sectors; every sector it finds unreadable goes into the medium's
// map; known unreadable sectors are never asked.
//
// The order of work, for a read that failed:
//  - the bytes it delivered before the error are kept;
//  - where it says which later parts the device delivered (hints), those
//    parts are read again as a whole and the others are searched;
//  - without hints, the part behind the delivered bytes is searched, or,
//    when nothing came at all, its first SEARCH_TRIM_BYTES, and when they
//    hold no failure the rest is halved until a part of at most that size is
//    known to hold it.
// A search reads single sectors from its start (the readable side); at an
// unreadable one it probes 1, 4, 16 ... sectors further for the end of the
// area; from the first readable probe it probes back 1, 2, 4 ... sectors
// until one fails, and trims back sector by sector from the last readable
// one (halving the gap first where it is long): the inside of an unreadable
// area is never read sector by sector. Single sectors are read only where
// the failed read asked them (within one request of the device from where
// it failed); behind that, pieces of 1, 2, 4 ... sectors up to a normal
// read, then the rest as one.
class Search {
 public:
  Search(SectorDevice& dev, MediumState& st, std::int64_t off, std::int64_t n, std::uint8_t* dst,
         const std::function<bool()>& stop)
      : dev_(dev),
        st_(st),
        map_(st.bad),
        s_(std::max<std::int64_t>(dev.sector(), 1)),
        trim_run_(std::max<std::int64_t>(SEARCH_TRIM_BYTES / s_, 1)),
        window_(dev.request() > 0 ? round_up(dev.request(), s_) : trim_run_ * s_),
        size_(dev.size()),
        base_(off),
        end_(off + n),
        dst_(dst),
        stop_(stop) {}

  SearchOutcome run(const DeviceRead* first) {
    if (first && first->err != 0)
      failure(base_, end_, *first);
    else
      range(base_, end_);
    SearchOutcome out;
    const std::int64_t got_end = stopped_ ? resolved_end() : end_;
    out.got = got_end - base_;
    out.bad = map_.within(base_, out.got);
    for (const auto& b : out.bad)
      std::memset(dst_ + (b.start - base_), 0, static_cast<std::size_t>(b.end - b.start));
    out.stopped = stopped_;
    return out;
  }

 private:
  bool halt() {
    if (!stopped_ && stop_ && stop_()) stopped_ = true;
    return stopped_;
  }

  // The known unreadable range that holds sector p, if any.
  std::optional<UnreadableRange> known_at(std::int64_t p) const { return map_.holding(p); }

  std::int64_t sector_len(std::int64_t p) const { return std::min(s_, size_ - p); }

  // Where the sector at p is read to: its place in dst, or a scratch sector
  // for probes outside the range.
  std::uint8_t* sector_dst(std::int64_t p) {
    if (p >= base_ && p + sector_len(p) <= end_) return dst_ + (p - base_);
    return scratch_.reserve(static_cast<std::size_t>(s_));
  }

  DeviceRead ask(std::int64_t a, std::int64_t n, std::uint8_t* d) {
    if (st_.gone()) throw MediumGone(MEDIUM_GONE_TEXT);
    DeviceRead r = dev_.read(a, n, d);
    // Fewer bytes without an error: the device's data ends there.
    if (r.err == 0 && r.got < n) end_ = std::min(end_, std::max(a + r.got, base_));
    if (r.got > 0) {
      st_.note_good(a);
      const std::int64_t good_end = a + (r.err == 0 ? r.got : round_down(r.got, s_));
      note_read(a, good_end);
      st_.asked_once.remove(a, good_end);
    }
    if (r.err != 0 && st_.note_failure() >= SEARCH_GONE_AFTER) gone_test();
    return r;
  }

  // After many failed reads in a row: a sector that read before is asked
  // again. When it fails too, the medium has stopped answering.
  void gone_test() {
    const std::int64_t g = st_.last_good();
    st_.reset_failures();
    if (g < 0 || g >= size_) return;
    const std::int64_t p = round_down(g, s_);
    const DeviceRead r = dev_.read(p, sector_len(p), scratch_.reserve(static_cast<std::size_t>(s_)));
    if (r.err != 0) {
      st_.set_gone();
      throw MediumGone(MEDIUM_GONE_TEXT);
    }
    st_.note_good(p);
  }

  // Records good bytes read inside the range (for the end reached at a stop).
  void note_read(std::int64_t a, std::int64_t b) {
    a = std::max(a, base_);
    b = std::min(b, end_);
    if (a < b) good_.emplace_back(a, b);
  }

  // The end of the bytes from base_ on that are settled (read or known
  // unreadable) without a gap.
  std::int64_t resolved_end() {
    std::vector<std::pair<std::int64_t, std::int64_t>> all = good_;
    for (const auto& b : map_.within(base_, end_ - base_)) all.emplace_back(b.start, b.end);
    std::sort(all.begin(), all.end());
    std::int64_t at = base_;
    for (const auto& [a, b] : all) {
      if (a > at) break;
      at = std::max(at, b);
    }
    return std::min(at, end_);
  }

  // Reads [a, b) around the ranges the map knows.
  void range(std::int64_t a, std::int64_t b) {
    b = std::min(b, end_);
    if (a >= b) return;
    std::int64_t p = a;
    for (const auto& k : map_.within(a, b - a)) {
      if (p < k.start) read_gap(p, k.start);
      p = std::max(p, k.end);
      if (p >= std::min(b, end_) || stopped_) return;
    }
    if (p < std::min(b, end_)) read_gap(p, std::min(b, end_));
  }

  // [a, b) holds no known unreadable sector: one read, searched on failure;
  // where a failed read has asked sectors of it once, those one at a time.
  void read_gap(std::int64_t a, std::int64_t b) {
    std::int64_t p = a;
    for (const auto& u : st_.asked_once.within(a, b - a)) {
      const std::int64_t us = std::max(p, round_down(u.start, s_));
      const std::int64_t ue = std::min(b, round_up(u.end, s_));
      if (p < us) plain_gap(p, us);
      if (stopped_ || us >= std::min(b, end_)) return;
      if (us < ue) search(us, ue, ue);
      p = std::max(p, ue);
      if (stopped_ || p >= std::min(b, end_)) return;
    }
    if (p < b) plain_gap(p, b);
  }

  void plain_gap(std::int64_t a, std::int64_t b) {
    b = std::min(b, end_);
    if (a >= b || halt()) return;
    const DeviceRead r = ask(a, b - a, dst_ + (a - base_));
    if (r.err == 0) {
      if (r.got < b - a) end_ = std::min(end_, a + r.got);  // the end of the data
      return;
    }
    failure(a, b, r);
  }

  void failure(std::int64_t a, std::int64_t b, const DeviceRead& r) {
    b = std::min(b, end_);
    if (r.asked > 0 && r.asked < b - a) {
      // Nothing behind the failing request was asked: the part behind it is
      // read as fresh.
      const std::int64_t asked_end = a + r.asked;
      DeviceRead cut = r;
      cut.asked = 0;
      failure(a, asked_end, cut);
      if (!stopped_ && asked_end < std::min(b, end_)) search(asked_end, b, asked_end);
      return;
    }
    const std::int64_t p = a + round_down(std::clamp<std::int64_t>(r.got, 0, b - a), s_);
    // Hints that name all of the failed range tell nothing (and reading that
    // part again would be the same read).
    bool hinted = r.hinted;
    for (const auto& [ds, de] : r.delivered)
      if (ds <= p && de >= b) hinted = false;
    if (hinted) {
      auto delivered = r.delivered;
      std::sort(delivered.begin(), delivered.end());
      std::int64_t cur = p;
      for (auto [ds, de] : delivered) {
        ds = std::max(round_up(ds, s_), cur);
        de = std::min(de >= size_ ? size_ : round_down(de, s_), std::min(b, end_));
        if (de <= ds) continue;
        if (cur < ds) search(cur, ds, window_end(cur, ds));
        if (stopped_) return;
        range(ds, de);
        cur = std::max(cur, de);
        if (stopped_) return;
      }
      if (cur < std::min(b, end_)) search(cur, b, window_end(cur, b));
    } else if (p > a || dev_.request() > 0) {
      // The read ended at its first failing request: the failure lies
      // within one request from p on.
      search(p, b, window_end(p, b));
    } else {
      at_start(a, b);
    }
  }

  std::int64_t window_end(std::int64_t p, std::int64_t b) const {
    return p > INT64_MAX - window_ ? b : std::min(b, p + window_);
  }

  // [a, b) failed before it delivered anything, and nothing tells where:
  // on a device that reads in requests, the failure lies in the first one.
  // Its first SEARCH_TRIM_BYTES are searched; when they hold no failure, the
  // rest is halved until a part of that size is known to hold it.
  void at_start(std::int64_t a, std::int64_t b) {
    b = std::min(b, end_);
    const std::int64_t t = std::min(b, a + trim_run_ * s_);
    const std::size_t known = map_.within(a, t - a).size();
    search(a, t, t);
    if (stopped_ || t >= b) return;
    if (map_.within(a, t - a).size() > known)
      range(t, b);
    else
      narrow(t, b);
  }

  // [a, b) failed as a whole and nothing tells where.
  void narrow(std::int64_t a, std::int64_t b) {
    b = std::min(b, end_);
    if (a >= b) return;
    if ((b - a) / s_ <= trim_run_) {
      search(a, b, b);
      return;
    }
    if (halt()) return;
    const std::int64_t m = a + round_down((b - a) / 2, s_);
    if (!map_.within(a, m - a).empty() || !st_.asked_once.within(a, m - a).empty()) {
      range(a, m);
      range(m, b);
      return;
    }
    const DeviceRead r = ask(a, m - a, dst_ + (a - base_));
    if (r.err == 0) {
      if (r.got < m - a) {
        end_ = std::min(end_, a + r.got);
        return;
      }
      narrow(m, b);  // the failure lies behind m
    } else if (r.got > 0 || r.hinted) {
      failure(a, m, r);
      range(m, b);
    } else {
      narrow(a, m);
      range(m, b);
    }
  }

  // [a, b) was not delivered by a failed read, which asked its sectors up
  // to w. Up to w single sectors from a (a sector asked once already is
  // asked at most once more, alone, so that a bad one is found to the
  // sector). Behind w, and behind an unreadable area there, pieces that
  // grow 1, 2, 4 ... sectors, until they reach the normal read size and the
  // rest is read as one: an isolated bad sector costs a few readable reads
  // behind it, not a sector-by-sector pass. A piece that fails is searched
  // in turn (its sectors alone), and the pieces start again from one sector
  // behind it.
  void search(std::int64_t a, std::int64_t b, std::int64_t w) {
    std::int64_t p = a;
    std::int64_t grow = 1;  // sectors of the next piece behind w
    while (p < std::min(b, end_)) {
      if (halt()) return;
      if (const auto k = known_at(p)) {
        p = round_up(k->end, s_);
        grow = 1;
        continue;
      }
      const std::int64_t stop_at = std::min(b, end_);
      // A sector that a failed read asked once is asked again only alone.
      if (p >= w && !st_.asked_once.holding(p)) {
        if (grow * s_ >= window_) {
          range(p, stop_at);
          return;
        }
        std::int64_t e = std::min(stop_at, p + grow * s_);
        // Not into a known area, nor into sectors asked once: the piece
        // ends where they start.
        const auto known = map_.within(p, e - p);
        if (!known.empty()) e = std::max(p + s_, round_down(known.front().start, s_));
        const auto once = st_.asked_once.within(p, e - p);
        if (!once.empty()) e = std::max(p + s_, round_down(once.front().start, s_));
        e = std::min(e, size_);
        const DeviceRead r = ask(p, e - p, dst_ + (p - base_));
        if (r.err == 0) {
          if (r.got < e - p) {
            end_ = std::min(end_, p + r.got);
            return;
          }
          p = e;
          grow *= 2;
          continue;
        }
        failure(p, e, r);
        if (stopped_) return;
        p = std::max(p, std::min(e, end_));
        grow = 1;
        continue;
      }
      const std::int64_t len = sector_len(p);
      const DeviceRead r = ask(p, len, sector_dst(p));
      if (r.err == 0) {
        if (r.got < len) {
          end_ = std::min(end_, p + r.got);
          return;
        }
        p += s_;
        continue;
      }
      p = area(p, r.err).first;
      grow = 1;
    }
  }

  // Sector x has just failed: finds the end of the unreadable area that
  // starts there, adds the area to the map and returns where the search goes
  // on, with the number of readable sectors read one after another right
  // before that place.
  std::pair<std::int64_t, std::int64_t> area(std::int64_t x, int err) {
    const std::int64_t reach =
        x > INT64_MAX - SEARCH_PROBE_REACH ? INT64_MAX : x + SEARCH_PROBE_REACH;
    const std::int64_t limit = std::min(size_, std::max(end_, reach));
    std::int64_t lo = x;                    // unreadable
    std::int64_t hi = round_up(limit, s_);  // readable, or the end of the probes
    bool hi_read = false;
    // Forward: 1, 4, 16 ... sectors behind x, until one reads.
    for (std::int64_t step = 1; step <= (limit - x) / s_; step *= 4) {
      const std::int64_t q = x + step * s_;
      if (q >= limit) break;
      if (known_at(q)) {
        lo = q;
        continue;
      }
      if (halt()) break;
      if (ask(q, sector_len(q), sector_dst(q)).err == 0) {
        hi = q;
        hi_read = true;
        break;
      }
      lo = q;
    }
    // Nothing readable as far as the probes reach: has the medium stopped
    // answering altogether? (A sector that read before is asked again.)
    if (!hi_read && !stopped_) gone_test();
    // Back from the readable side: 1, 2, 4 ... sectors before it, until one
    // fails.
    const std::int64_t from = hi;
    for (std::int64_t back = 1; !halt(); back *= 2) {
      const std::int64_t q = from - back * s_;
      if (q <= lo) break;
      if (known_at(q)) {
        lo = q;
        break;
      }
      if (ask(q, sector_len(q), sector_dst(q)).err != 0) {
        lo = q;
        break;
      }
      hi = q;
      hi_read = true;
    }
    // Trim back sector by sector from the readable side, halving the gap
    // first when the end lies farther back.
    bool found = false;
    auto trim = [&] {
      for (std::int64_t q = hi - s_, n = 0; q > lo && n < BACK_TRIM_SECTORS && !halt(); q -= s_, ++n) {
        if (known_at(q) || ask(q, sector_len(q), sector_dst(q)).err != 0) {
          lo = q;
          found = true;
          return;
        }
        hi = q;
        hi_read = true;
      }
      found = found || hi - lo <= s_;
    };
    trim();
    while (!found && !stopped_) {
      while ((hi - lo) / s_ > BACK_TRIM_SECTORS && !halt()) {
        const std::int64_t mid = lo + round_down((hi - lo) / 2, s_);
        if (known_at(mid) || ask(mid, sector_len(mid), sector_dst(mid)).err != 0) {
          lo = mid;
        } else {
          hi = mid;
          hi_read = true;
        }
      }
      trim();
    }
    map_.add(x, std::min(lo + s_, size_), err);
    st_.asked_once.remove(x, std::min(lo + s_, size_));
    if (stopped_) return {lo + s_, 0};
    // [lo + s, hi) has been read sector after sector, and hi itself when it
    // was read.
    const std::int64_t resume = hi_read ? hi + s_ : hi;
    return {resume, (resume - (lo + s_)) / s_};
  }

  SectorDevice& dev_;
  MediumState& st_;
  BadAreaMap& map_;
  const std::int64_t s_;
  const std::int64_t trim_run_;  // sectors
  // Bytes behind the start of a failed read's failure (where it ended) that
  // its failing request may have asked: the device's largest request, where
  // it is known. Also the normal read size that growing pieces reach.
  const std::int64_t window_;
  const std::int64_t size_;
  const std::int64_t base_;
  std::int64_t end_;
  std::uint8_t* dst_;
  const std::function<bool()>& stop_;
  bool stopped_ = false;
  ReadBuffer scratch_;
  std::vector<std::pair<std::int64_t, std::int64_t>> good_;
};

// Any positional read as a device without hints: its failures are found by
// the search alone.
class ReadFnDevice final : public SectorDevice {
 public:
  using ReadInto = std::function<std::int64_t(std::int64_t, std::int64_t, std::uint8_t*)>;
  ReadFnDevice(std::int64_t size, std::int64_t sector, ReadInto read)
      : size_(size), sector_(sector), read_(std::move(read)) {}
  std::int64_t size() const override { return size_; }
  std::int64_t sector() const override { return sector_; }
  DeviceRead read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override {
    DeviceRead r;
    try {
      r.got = read_(off, n, dst);
    } catch (const MediumGone&) {
      throw;
    } catch (const OsError& e) {
      r.err = e.err() != 0 ? e.err() : EIO;
    }
    return r;
  }

 private:
  std::int64_t size_;
  std::int64_t sector_;
  ReadInto read_;
};

}  // namespace

SearchOutcome salvage_into(SectorDevice& dev, MediumState& state, std::int64_t off,
                           std::int64_t n, std::uint8_t* dst, const std::function<bool()>& stop,
                           const DeviceRead* first) {
  if (n <= 0) return {};
  Search s(dev, state, off, n, dst, stop);
  return s.run(first);
}

namespace {

// A read of [o, o + k) that places the bytes in the buffer it is given (or
// hands out memory of its own); OsError when it fails.
using SourceView = std::function<ByteView(std::int64_t, std::int64_t, ReadBuffer&)>;

// The one salvaging read over a source that keeps no map: [off, off + n) of
// a source of size_of() bytes (asked only when the read fails), read as one through `view` (which places the
// bytes in the buffer it is given, or hands out its own memory); when that
// fails, the range is searched in sectors of `sector` bytes counted from the
// source's first byte, through the same `view`, into `buf`. What the search
// finds is forgotten with the call.
SalvagedView salvage_source(const std::function<std::int64_t()>& size_of, const SourceView& view, std::int64_t off,
                            std::int64_t n, ReadBuffer& buf, std::int64_t sector,
                            const std::function<bool()>& stop) {
  SalvagedView out;
  if (n <= 0) return out;
  if (stop && stop()) {
    out.stopped = true;
    return out;
  }
  DeviceRead failed;
  try {
    out.data = view(off, n, buf);
    if (static_cast<std::int64_t>(out.data.size()) > n) out.data = out.data.first(static_cast<std::size_t>(n));
    return out;
  } catch (const MediumGone&) {
    throw;
  } catch (const OsError& e) {
    failed.err = e.err() != 0 ? e.err() : EIO;
  }
  const std::int64_t size = size_of();
  if (off < 0 || off >= size) return out;
  n = std::min(n, size - off);
  sector = std::max<std::int64_t>(sector, 1);
  const std::int64_t a = off / sector * sector;
  const std::int64_t e = std::min(size, round_up(off + n, sector));
  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(e - a));
  ReadBuffer part;
  ReadFnDevice dev(size, sector, [&](std::int64_t o, std::int64_t k, std::uint8_t* d) {
    const ByteView v = view(o, k, part);
    const std::size_t take = std::min(v.size(), static_cast<std::size_t>(k));
    if (take > 0) std::memcpy(d, v.data(), take);
    return static_cast<std::int64_t>(take);
  });
  MediumState local;
  // The failed read said nothing of where it failed; when it did not cover
  // whole sectors, the search asks the sectors again.
  const bool whole = a == off && e == off + n;
  const SearchOutcome o = salvage_into(dev, local, a, e - a, dst, stop, whole ? &failed : nullptr);
  const std::int64_t skip = off - a;
  const std::int64_t len = std::clamp<std::int64_t>(o.got - skip, 0, n);
  out.data = ByteView(dst + skip, static_cast<std::size_t>(len));
  for (const auto& b : o.bad) {
    const std::int64_t s = std::max(b.start, off), t = std::min(b.end, off + len);
    if (s < t) out.bad.push_back({s, t, b.err});
  }
  out.stopped = o.stopped;
  return out;
}

}  // namespace

SalvagedView MediumReader::salvage_view(std::int64_t off, std::int64_t n, ReadBuffer& buf,
                                        const std::function<bool()>& stop, std::int64_t sector) {
  return salvage_source(
      [this] { return size(); }, [this](std::int64_t o, std::int64_t k, ReadBuffer& b) { return pread_view(o, k, b); }, off, n,
      buf, sector, stop);
}

SalvagedView pread_salvaged(MediumReader& reader, std::int64_t off, std::int64_t n,
                            ReadBuffer& buf, std::int64_t sector,
                            const std::function<bool()>& stop) {
  return reader.salvage_view(off, n, buf, stop, sector);
}

SalvagedView read_salvaged_view(const std::function<Bytes(std::int64_t, std::int64_t)>& read,
                                std::int64_t off, std::int64_t n, ReadBuffer& buf,
                                std::int64_t sector, const std::function<bool()>& stop) {
  // The source ends where the read ends: nothing behind it is asked.
  Bytes held;
  const std::int64_t end = n > 0 && off <= INT64_MAX - n ? off + n : off;
  return salvage_source(
      [end] { return end; },
      [&](std::int64_t o, std::int64_t k, ReadBuffer& b) {
        held = read(o, k);
        const std::size_t take = std::min(held.size(), static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
        std::uint8_t* d = b.reserve(std::max<std::size_t>(take, 1));
        if (take > 0) std::memcpy(d, held.data(), take);
        return ByteView(d, take);
      },
      off, n, buf, sector, stop);
}

SalvagedBytes read_salvaged(const std::function<Bytes(std::int64_t, std::int64_t)>& read,
                            std::int64_t off, std::int64_t n, std::int64_t sector,
                            const std::function<bool()>& stop) {
  ReadBuffer buf;
  const SalvagedView v = read_salvaged_view(read, off, n, buf, sector, stop);
  return {Bytes(v.data.begin(), v.data.end()), v.bad, v.stopped};
}

}  // namespace pixelfund
