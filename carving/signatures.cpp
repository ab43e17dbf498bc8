/*
 * Names the format group whose signature begins at a buffer position, testing only candidates
 * listed for its first byte, and holds each group's extension set.
 */
#include "carving/signatures.h"

namespace pixelfund {

std::optional<SigGroup> SigMatcher::match(ByteView buf, std::size_t pos) const {
  if (pos >= buf.size()) return std::nullopt;
  const std::uint8_t* p = buf.data() + pos;
  const std::size_t n = buf.size() - pos;
  // Only the signatures that can begin with this byte, in their order.
  for (const std::uint8_t i : SIG_BY_FIRST_BYTE[p[0]]) {
    // Zeros fill the row behind this end mark and would otherwise be tried as signature 0.
    if (i == SIG_COUNT) break;
    if (SIG_PATTERNS[i].bytes.matches(p, n)) return SIG_PATTERNS[i].group;
  }
  return std::nullopt;
}

const SigMatcher SIG_RE{};

const std::array<ExtSet, SIG_GROUP_COUNT> CARVE_GROUP_EXTS = [] {
  std::array<ExtSet, SIG_GROUP_COUNT> a;
  for (const SigFormat& f : FORMATS) a[static_cast<std::size_t>(f.group)] = f.exts.to_set();
  return a;
}();

const ExtSet& carve_group_exts(SigGroup g) {
  return CARVE_GROUP_EXTS[static_cast<std::size_t>(g)];
}

}  // namespace pixelfund
