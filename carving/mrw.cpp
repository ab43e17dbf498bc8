#include "carving/signatures.h"

namespace pixelfund {

// Not measured yet: no candidate of this group is reported.
ParseResult parse_mrw(MediumReader&, std::int64_t, std::int64_t) {
  return std::nullopt;
}

}  // namespace pixelfund
