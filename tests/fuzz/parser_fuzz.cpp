// Fuzz target for one format parser (the group named by
// PIXELFUND_FUZZ_GROUP): any input, measured from its first byte, must give
// a well-formed result or one of the errors the carving engine takes as "no
// file here"; anything else (a crash, another exception, a sanitizer
// report) is a finding.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "carving/parser.h"
#include "carving/carve.h"
#include "carving/signatures.h"
#include "media/errors.h"
#include "media/reader.h"

using namespace pixelfund;

namespace {

SigGroup fuzzed_group() {
  for (SigGroup g : SIG_GROUPS)
    if (group_name(g) == std::string_view(PIXELFUND_FUZZ_GROUP)) return g;
  std::abort();  // unknown group name in the build
}

const SigGroup kGroup = fuzzed_group();

void check(const ParseResult& res, std::int64_t avail) {
  if (!res) return;
  if (res->size < 0) std::abort();
  if (res->status != FindStatus::ok && res->status != FindStatus::partial && res->status != FindStatus::open) std::abort();
  if (res->ext.empty()) std::abort();
  if (res->status == FindStatus::partial && res->size > avail) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesReader r = BytesReader::borrow(ByteView(data, size));
  const auto n = static_cast<std::int64_t>(size);
  // At the start, and behind a sector of other bytes as in a scan.
  for (std::int64_t off : {std::int64_t{0}, std::int64_t{1}}) {
    if (off >= n) break;
    check(parse_candidate(parser_for(kGroup), r, off, n - off), n - off);
  }
  return 0;
}
