#include "media/salvage.h"

#include <algorithm>
#include <cstring>

#include "media/errors.h"

namespace pixelfund {

namespace {

// One salvaging pass over [off, off + n) into dst. `read_into(o, k, d)`
// copies at most k bytes from o on into d and returns how many (fewer only at
// the end), or raises OsError.
class Salvage {
 public:
  using ReadInto = std::function<std::int64_t(std::int64_t, std::int64_t, std::uint8_t*)>;
  Salvage(ReadInto read, std::int64_t sector, const std::function<bool()>& stop)
      : read_(std::move(read)), sector_(std::max<std::int64_t>(sector, 1)), stop_(stop) {}

  // Fills dst with [off, off + n); returns the bytes filled.
  std::int64_t run(std::int64_t off, std::int64_t n, std::uint8_t* dst) {
    off_ = off;
    dst_ = dst;
    end_ = off + n;
    part(off, off + n);
    return end_ - off_;
  }
  std::vector<UnreadableRange> bad;
  bool stopped = false;

 private:
  void mark(std::int64_t a, std::int64_t b, int err) {
    std::memset(dst_ + (a - off_), 0, static_cast<std::size_t>(b - a));
    if (!bad.empty() && bad.back().end == a) {
      bad.back().end = b;
    } else {
      bad.push_back({a, b, err});
    }
  }

  void part(std::int64_t a, std::int64_t b) {
    if (a >= end_ || stopped) return;
    b = std::min(b, end_);
    if (stop_ && stop_()) {
      stopped = true;
      end_ = a;
      return;
    }
    try {
      const std::int64_t got = read_(a, b - a, dst_ + (a - off_));
      if (got < b - a) end_ = a + std::max<std::int64_t>(got, 0);  // end of the medium
      return;
    } catch (const OsError& e) {
      // Split on a sector boundary inside (a, b); a part of one sector or
      // less stays unreadable.
      const std::int64_t mid = (a + (b - a) / 2) / sector_ * sector_;
      if (b - a <= sector_ || mid <= a || mid >= b) {
        if (b - a > sector_) {
          // No sector boundary strictly inside but longer than a sector:
          // cut at the first boundary behind a.
          const std::int64_t cut = (a / sector_ + 1) * sector_;
          if (cut > a && cut < b) {
            part(a, cut);
            part(cut, b);
            return;
          }
        }
        mark(a, b, e.err());
        return;
      }
      part(a, mid);
      part(mid, b);
    }
  }

  ReadInto read_;
  std::int64_t sector_;
  const std::function<bool()>& stop_;
  std::int64_t off_ = 0;
  std::int64_t end_ = 0;
  std::uint8_t* dst_ = nullptr;
};

}  // namespace

SalvagedView pread_salvaged(MediumReader& reader, std::int64_t off, std::int64_t n,
                            ReadBuffer& buf, std::int64_t sector,
                            const std::function<bool()>& stop) {
  SalvagedView out;
  if (off < 0 || off >= reader.size() || n <= 0) return out;
  n = std::min(n, reader.size() - off);
  if (stop && stop()) {
    out.stopped = true;
    return out;
  }
  try {
    out.data = reader.pread_view(off, n, buf);
    return out;
  } catch (const OsError&) {
  }
  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(n));
  ReadBuffer part_buf;
  Salvage s(
      [&](std::int64_t o, std::int64_t k, std::uint8_t* d) {
        const ByteView v = reader.pread_view(o, k, part_buf);
        std::memcpy(d, v.data(), v.size());
        return static_cast<std::int64_t>(v.size());
      },
      sector, stop);
  const std::int64_t got = s.run(off, n, dst);
  out.data = ByteView(dst, static_cast<std::size_t>(got));
  out.bad = std::move(s.bad);
  out.stopped = s.stopped;
  return out;
}

SalvagedBytes read_salvaged(const std::function<Bytes(std::int64_t, std::int64_t)>& read,
                            std::int64_t off, std::int64_t n, std::int64_t sector,
                            const std::function<bool()>& stop) {
  SalvagedBytes out;
  if (n <= 0) return out;
  if (stop && stop()) {
    out.stopped = true;
    return out;
  }
  try {
    out.data = read(off, n);
    if (static_cast<std::int64_t>(out.data.size()) > n) out.data.resize(static_cast<std::size_t>(n));
    return out;
  } catch (const OsError&) {
  }
  out.data.assign(static_cast<std::size_t>(n), 0);
  Salvage s(
      [&](std::int64_t o, std::int64_t k, std::uint8_t* d) {
        const Bytes v = read(o, k);
        const std::size_t take = std::min(v.size(), static_cast<std::size_t>(k));
        std::memcpy(d, v.data(), take);
        return static_cast<std::int64_t>(take);
      },
      sector, stop);
  const std::int64_t got = s.run(off, n, out.data.data());
  out.data.resize(static_cast<std::size_t>(got));
  out.bad = std::move(s.bad);
  out.stopped = s.stopped;
  return out;
}

}  // namespace pixelfund
