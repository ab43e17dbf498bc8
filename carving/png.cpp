// Measures PNG files by walking their chunks from "IHDR" to "IEND".
#include <algorithm>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

namespace {

bool ascii_letter(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Reads only each chunk's 8-byte header (length, type); data and CRC are
// stepped over. A file cut off before "IEND" is not reported. A chunk header
// behind "IHDR" that the medium cannot read ends the file there, "partial":
// nothing tells where the chunks go on, and the bytes before it are kept.
ParseResult parse_png(MediumReader& r, std::int64_t off, std::int64_t avail) {
  constexpr std::int64_t kMaxChunk = 2147483647;
  const std::int64_t lim = off + std::max<std::int64_t>(0, parse_limit(SigGroup::png, avail));
  std::int64_t pos = off + 8;
  bool first = true;
  while (pos + 12 <= lim) {
    Bytes h;
    try {
      h = r.read(pos, 8);
    } catch (const OsError&) {
      const auto bad = first_unreadable(r, off, pos, 8);
      if (first || !bad) throw;
      return cut_at_unreadable(off, *bad, "png");
    }
    if (h.size() < 8) return std::nullopt;
    const std::int64_t length = be32(h, 0);
    if (length > kMaxChunk) return std::nullopt;
    for (std::size_t i = 4; i < 8; ++i)
      if (!ascii_letter(h[i])) return std::nullopt;
    const bool iend = h[4] == 'I' && h[5] == 'E' && h[6] == 'N' && h[7] == 'D';
    const bool ihdr = h[4] == 'I' && h[5] == 'H' && h[6] == 'D' && h[7] == 'R';
    if (first && !ihdr) return std::nullopt;
    pos += 12 + length;
    if (iend) {
      if (pos <= lim) return ParsedFile{pos - off, FindStatus::ok, "png"};
      return std::nullopt;
    }
    first = false;
  }
  return std::nullopt;
}

}  // namespace pixelfund
