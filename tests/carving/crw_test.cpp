#include "carving/crw.h"

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "tests/carving/fmt2_fixtures.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using namespace testing::fmt2;

// Whatever follows the signature, and even without reading, a CRW candidate
// is an open-ended file of at least its 26-byte header.
TEST(CrwTest, AlwaysTheHeaderAsSmallestSize) {
  Bytes damaged = crw_file(64);
  for (std::size_t i = 14; i < damaged.size(); ++i) damaged[i] = 0xFF;
  Bytes signature_only = crw_file();
  signature_only.resize(14);
  for (const Bytes& data : {crw_file(), damaged, signature_only}) {
    BytesReader inner(data);
    testing::FaultyReader r(inner);
    r.fail_range(0, r.size());
    EXPECT_EQ(show(parse_crw(r, 0, r.size())), open_find(26, "crw"));
    EXPECT_EQ(r.calls(), 0);
  }
}

}  // namespace
}  // namespace pixelfund
