/*
 * Turns the block length at +4 into the smallest size of an open-ended find.
 */
#include "carving/mrw.h"

#include <algorithm>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

ParseResult parse_mrw(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const Bytes head = r.read(off, MRW_HEAD);
  // Widened before adding, so a length near 2^32 cannot wrap.
  const std::int64_t data_off = 8 + std::int64_t{be32(head, 4)};
  if (data_off > std::min(avail, OPEN_CAP)) return std::nullopt;
  return ParsedFile{data_off, FindStatus::open, "mrw"};
}

}  // namespace pixelfund
