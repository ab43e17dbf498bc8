// Measures GIF files by walking their blocks up to the trailer byte.
#include <algorithm>
#include <optional>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

namespace {

// Bytes of a colour table announced by a packed byte (none when bit 7 is
// clear): 3 x 2^(N+1), N = the low three bits.
std::int64_t colour_table(std::uint8_t packed) {
  return (packed & 0x80) ? 3 * (std::int64_t{2} << (packed & 7)) : 0;
}

}  // namespace

// Reads the 13-byte header, each block introducer, each 10-byte image
// descriptor and each sub-block length byte; colour tables and sub-block data
// are stepped over. A file cut off before its trailer is not reported. A
// block byte behind the header that the medium cannot read ends the file
// there, "partial": nothing tells where the blocks go on, and the bytes
// before it are kept.
ParseResult parse_gif(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const std::int64_t lim = off + std::max<std::int64_t>(0, parse_limit(SigGroup::gif, avail));
  // A read of the blocks; an unreadable byte there ends the file.
  std::optional<std::int64_t> cut;
  auto block = [&](std::int64_t at, std::int64_t n) -> Bytes {
    try {
      return r.read(at, n);
    } catch (const OsError&) {
      cut = first_unreadable(r, off, at, n);
      if (!cut) throw;
      return {};
    }
  };
  const Bytes h = r.read(off, 13);
  if (h.size() < 13) return std::nullopt;
  if (le16(h, 6) == 0 || le16(h, 8) == 0) return std::nullopt;
  std::int64_t pos = off + 13 + colour_table(h[10]);
  int frames = 0;
  while (pos < lim) {
    const Bytes t = block(pos, 1);
    if (cut) return cut_at_unreadable(off, *cut, "gif");
    if (t.empty()) return std::nullopt;
    switch (t[0]) {
      case 0x3B:  // trailer
        if (frames > 0) return ParsedFile{pos + 1 - off, FindStatus::ok, "gif"};
        return std::nullopt;
      case 0x21:  // extension: introducer and label
        pos += 2;
        break;
      case 0x2C: {  // image descriptor, local colour table, LZW code size
        const Bytes d = block(pos, 10);
        if (cut) return cut_at_unreadable(off, *cut, "gif");
        if (d.size() < 10) return std::nullopt;
        pos += 10 + colour_table(d[9]) + 1;
        ++frames;
        break;
      }
      default:
        return std::nullopt;
    }
    // Data sub-blocks up to the block terminator.
    while (pos < lim) {
      const Bytes n = block(pos, 1);
      if (cut) return cut_at_unreadable(off, *cut, "gif");
      if (n.empty()) return std::nullopt;
      pos += 1 + n[0];
      if (n[0] == 0) break;
    }
  }
  return std::nullopt;
}

}  // namespace pixelfund
