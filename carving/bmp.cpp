// Measures BMP files by the file size their header states.
#include <algorithm>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

// One 30-byte header read: file size, pixel data offset, DIB header size,
// colour planes and bits per pixel must make sense and the stated size must
// fit before the end of the medium and the size limit.
ParseResult parse_bmp(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const Bytes h = r.read(off, 30);
  if (h.size() < 30) return std::nullopt;
  const std::uint64_t fsize = le32(h, 2);
  const std::uint64_t dataoff = le32(h, 10);
  const std::uint64_t dib = le32(h, 14);
  switch (dib) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124:
      break;
    default:
      return std::nullopt;
  }
  const std::size_t at = dib == 12 ? 22 : 26;
  const std::uint16_t planes = le16(h, at);
  const std::uint16_t bpp = le16(h, at + 2);
  if (planes != 1) return std::nullopt;
  switch (bpp) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32:
      break;
    default:
      return std::nullopt;
  }
  const std::int64_t limit = std::max<std::int64_t>(0, parse_limit(SigGroup::bmp, avail));
  if (14 + dib <= dataoff && dataoff < fsize &&
      fsize <= static_cast<std::uint64_t>(limit))
    return ParsedFile{static_cast<std::int64_t>(fsize), FindStatus::ok, "bmp"};
  return std::nullopt;
}

}  // namespace pixelfund
