/*
 * Maps a span of a find to an ordered list of pieces, then fills one contiguous buffer from them.
 * read_find cuts the span to the find's size, gets the pieces from find_pieces and either reads a
 * lone medium stretch straight into the caller's buffer or assembles the pieces there, with a
 * per-thread scratch buffer for device and library reads. Failed ranges go through add_unreadable,
 * which keeps them as offsets within the find. A piece that stays short ends the assembly, so the
 * result is a prefix without gaps.
 */
#include "media/find_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "media/scan_method.h"

namespace pixelfund {

// Compares only with the last range of `out`, so calls must come in ascending order. A merged
// range keeps the error of the earlier one. With shift 1048576, [1049600, 1050112) becomes [1024,
// 1536).
void add_unreadable(std::vector<UnreadableRange>& out, const std::vector<UnreadableRange>& got,
                    std::int64_t shift) {
  for (UnreadableRange r : got) {
    r.start -= shift;
    r.end -= shift;
    if (r.end <= r.start) continue;
    if (!out.empty() && out.back().end >= r.start) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
}

std::vector<FindPiece> find_pieces(const FoundItem& item, std::int64_t off, std::int64_t n,
                                   MediumReader* medium) {
  std::vector<FindPiece> out;
  if (off < 0 || n <= 0 || off >= item.size) return out;
  // Subtracting from the size, rather than adding off and n, cannot overflow, and it keeps `end`
  // below within the size.
  n = std::min(n, item.size - off);
  FindPiece p;
  p.at = off;
  p.len = n;
  if (method_info(item).at_offset) {
    if (!medium) throw std::logic_error("kein Leser für den Datenträger");
    p.medium = medium;
    p.medium_off = item.offset + off;
    out.push_back(p);
    return out;
  }
  const FsContent& c = item.content();
  switch (c.kind) {
    case ContentKind::none:
      return out;
    case ContentKind::resident: {
      const auto have = static_cast<std::int64_t>(c.resident.size());
      if (off >= have) return out;
      p.kind = FindPiece::Kind::bytes;
      p.len = std::min(n, have - off);
      // Borrowed, not copied: the piece is good only as long as the item's content lives.
      p.bytes = c.resident.data() + off;
      out.push_back(p);
      return out;
    }
    case ContentKind::library:
      p.kind = FindPiece::Kind::library;
      out.push_back(p);
      return out;
    case ContentKind::runs:
      break;
  }
  MediumReader* m = c.volume ? c.volume->medium() : nullptr;
  if (!m) {
    p.kind = FindPiece::Kind::library;
    out.push_back(p);
    return out;
  }
  const std::int64_t end = off + n;
  std::int64_t pos = 0;
  // Run lengths add up to positions within the find. With runs of 4096 bytes at 8192 and then a
  // hole of 4096, off 3000 and n 2000 give 1096 bytes at medium offset 11192 and 904 zeros at
  // 4096.
  for (const ContentRun& r : c.runs) {
    if (pos >= end) break;
    const std::int64_t rs = pos, re = pos + r.len;
    pos = re;
    const std::int64_t s = std::max(rs, off), e = std::min(re, end);
    if (s >= e) continue;
    FindPiece q;
    q.at = s;
    q.len = e - s;
    if (r.start == ContentRun::HOLE_RUN) {
      q.kind = FindPiece::Kind::zeros;
    } else {
      q.medium = m;
      q.medium_off = r.start + (s - rs);
    }
    out.push_back(q);
  }
  return out;
}

namespace {

// Memory for the pieces of a read that is put together from several.
ReadBuffer& scratch() {
  // Kept apart from the caller's buffer, which is being filled meanwhile; each piece overwrites
  // it, so its bytes are copied out first.
  thread_local ReadBuffer buf;
  return buf;
}

}  // namespace

SalvagedView read_find(const FoundItem& item, std::int64_t off, std::int64_t n, ReadBuffer& buf,
                       const FindSource& src, const std::function<bool()>& stop) {
  SalvagedView out;
  const bool fs = !method_info(item).at_offset;
  if (off < 0 || n <= 0 || off >= item.size) return out;
  n = std::min(n, item.size - off);
  std::unique_lock<std::mutex> lock;
  // Held until read_find returns or throws, so it covers the lookup of the pieces as well as their
  // reads.
  if (fs && src.fs_lock) lock = std::unique_lock<std::mutex>(*src.fs_lock);
  // The library case below dereferences the volume unchecked and relies on this test; resident
  // bytes need no volume.
  if (fs && !item.content().volume && item.content().kind != ContentKind::resident)
    throw std::invalid_argument("Fund ohne Dateisystem-Zugriff");
  const std::vector<FindPiece> pieces = find_pieces(item, off, n, src.medium);
  if (pieces.empty()) return out;

  // One stretch of the medium: read straight into buf.
  if (pieces.size() == 1 && pieces[0].kind == FindPiece::Kind::medium) {
    const FindPiece& p = pieces[0];
    const SalvagedView v = pread_salvaged(*p.medium, p.medium_off, p.len, buf, SALVAGE_SECTOR, stop);
    // A short, unstopped read of a filesystem find falls through and is read again, so that its
    // missing tail gets zeros and an entry in `bad`.
    if (!fs || v.stopped || static_cast<std::int64_t>(v.data.size()) == p.len) {
      out.data = v.data;
      add_unreadable(out.bad, v.bad, p.medium_off - p.at);
      out.stopped = v.stopped;
      return out;
    }
    // Behind the end of a cut-short medium: put together below.
  }

  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(n));
  std::int64_t got = 0;  // bytes of dst filled, from off on
  for (const FindPiece& p : pieces) {
    std::uint8_t* at = dst + (p.at - off);
    switch (p.kind) {
      case FindPiece::Kind::zeros:
        std::memset(at, 0, static_cast<std::size_t>(p.len));
        got += p.len;
        continue;
      case FindPiece::Kind::bytes:
        std::memcpy(at, p.bytes, static_cast<std::size_t>(p.len));
        got += p.len;
        continue;
      case FindPiece::Kind::medium: {
        const SalvagedView v = pread_salvaged(*p.medium, p.medium_off, p.len, scratch(), SALVAGE_SECTOR, stop);
        const auto have = static_cast<std::int64_t>(v.data.size());
        if (have > 0) std::memcpy(at, v.data.data(), static_cast<std::size_t>(have));
        add_unreadable(out.bad, v.bad, p.medium_off - p.at);
        got += have;
        if (v.stopped) {
          out.stopped = true;
          break;
        }
        if (have < p.len) {
          if (!fs) break;  // a deep-scan find ends with the medium
          // A run behind the end of the medium: its bytes are missing.
          std::memset(at + have, 0, static_cast<std::size_t>(p.len - have));
          // Already offsets within the find, hence no shift: a piece at 4096 of 4096 bytes with
          // 1024 read lists [5120, 8192).
          add_unreadable(out.bad, {{p.at + have, p.at + p.len, EIO}});
          got += p.len - have;
        }
        continue;
      }
      case FindPiece::Kind::library: {
        FsVolume& vol = *item.content().volume;
        const std::uint64_t addr = item.content().addr;
        const SalvagedView v = read_salvaged_view(
            [&vol, addr](std::int64_t o, std::int64_t k) { return vol.read_file(addr, o, k); }, p.at, p.len,
            scratch(), SALVAGE_SECTOR, stop);
        const auto have = static_cast<std::int64_t>(v.data.size());
        if (have > 0) std::memcpy(at, v.data.data(), static_cast<std::size_t>(have));
        add_unreadable(out.bad, v.bad);
        got += have;
        out.stopped = v.stopped;
        if (have < p.len || v.stopped) break;  // the library's read of the file ends here
        continue;
      }
    }
    // Reached only by a `break` out of the switch, on a stop or a short piece; finished pieces use
    // `continue` to get past it.
    break;
  }
  out.data = ByteView(dst, static_cast<std::size_t>(got));
  return out;
}

}  // namespace pixelfund
