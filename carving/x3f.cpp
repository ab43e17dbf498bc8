/*
 * Accepts a header whose little-endian version lies within the two bounds, both included, and
 * reports a fixed size with open status; fewer than eight bytes raise ShortRead.
 */
#include "carving/x3f.h"

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

ParseResult parse_x3f(MediumReader& r, std::int64_t off, std::int64_t) {
  const Bytes head = r.read(off, X3F_HEAD);
  const std::uint32_t ver = le32(head, 4);
  if (ver < X3F_MIN_VERSION || ver > X3F_MAX_VERSION) return std::nullopt;
  return ParsedFile{X3F_MIN_SIZE, FindStatus::open, "x3f"};
}

}  // namespace pixelfund
