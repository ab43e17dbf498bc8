// Measures WebP files by the length of their RIFF container.
#include <algorithm>
#include <cstring>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

// One 16-byte header read: the RIFF size (plus its 8-byte header, padded to
// even) must fit the limit and the first chunk must be a VP8, VP8L or VP8X
// bitstream chunk.
ParseResult parse_webp(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const Bytes h = r.read(off, 16);
  std::uint64_t size = std::uint64_t{le32(h, 4)} + 8;  // ShortRead below 8 bytes
  if (h.size() < 16) return std::nullopt;
  const char* type = reinterpret_cast<const char*>(h.data() + 12);
  if (std::memcmp(type, "VP8 ", 4) != 0 && std::memcmp(type, "VP8L", 4) != 0 &&
      std::memcmp(type, "VP8X", 4) != 0)
    return std::nullopt;
  size += size & 1;
  const std::int64_t limit = std::max<std::int64_t>(0, parse_limit(SigGroup::webp, avail));
  if (size < 20 || size > static_cast<std::uint64_t>(limit)) return std::nullopt;
  return ParsedFile{static_cast<std::int64_t>(size), FindStatus::ok, "webp"};
}

}  // namespace pixelfund
