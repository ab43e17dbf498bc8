#include "carving/raf.h"

#include <algorithm>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

ParseResult parse_raf(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const Bytes head = r.read(off, RAF_HEAD);
  if (head.size() < RAF_MIN_HEAD) return std::nullopt;
  const ByteView v(head);
  // The file ends with the farthest of its stored parts; a pair with a zero
  // offset or length stands for no part. Sums are formed in 64 bits.
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t at = be32(v, RAF_PAIRS_AT + 8 * i);
    const std::uint64_t len = be32(v, RAF_PAIRS_AT + 8 * i + 4);
    if (at != 0 && len != 0) end = std::max(end, at + len);
  }
  if (end < RAF_MIN_HEAD) return std::nullopt;
  if (end > static_cast<std::uint64_t>(parse_limit(SigGroup::raf, avail)))
    return std::nullopt;
  return ParsedFile{static_cast<std::int64_t>(end), FindStatus::ok, "raf"};
}

}  // namespace pixelfund
