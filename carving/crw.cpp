#include "carving/crw.h"

#include "carving/signatures.h"

namespace pixelfund {

// The signature is the whole test: every candidate is an open-ended file of
// at least its header's length. Nothing is read.
ParseResult parse_crw(MediumReader&, std::int64_t, std::int64_t) {
  return ParsedFile{CRW_HEAD, FindStatus::open, "crw"};
}

}  // namespace pixelfund
