/*
 * Pins the preview's size limits and EXIF date tags to fixed values, then checks that DT_RE turns
 * a 19-byte date text into six numbers, or gives no match.
 */
#include "imaging/limits.h"

#include <string>

#include <gtest/gtest.h>

namespace pixelfund {
namespace {

TEST(ImagingLimits, Values) {
  EXPECT_EQ(EXIF_DT_TAGS, (std::array<std::uint16_t, 3>{36867, 36868, 306}));
  EXPECT_EQ(PREVIEW_PX, 360);
  EXPECT_EQ(PREVIEW_MAX_FILE, 80 * 1048576);
  EXPECT_EQ(PREVIEW_RAW_SCAN, 48 * 1048576);
}

TEST(DateMatcher, MatchesExifDateTextsAnchored) {
  using G = DtPattern::Groups;
  EXPECT_EQ(DT_RE.match("2023:07:14 09:05:59"), (G{2023, 7, 14, 9, 5, 59}));
  EXPECT_EQ(DT_RE.match("2023:07:14T09:05:59"), (G{2023, 7, 14, 9, 5, 59}));
  // Only the shape counts, not whether the date exists; trailing bytes ignored.
  EXPECT_EQ(DT_RE.match(std::string("9999:99:99 99:99:99\0rest", 24)), (G{9999, 99, 99, 99, 99, 99}));
  EXPECT_EQ(DT_RE.match("xx2023:07:14 09:05:59", 2), (G{2023, 7, 14, 9, 5, 59}));
  // Each text breaks the shape in one place, such as a missing last digit, a space for a leading
  // zero or a full-width digit.
  for (const char* bad : {"", "2023:07:14 09:05:5", "2023-07-14 09:05:59", "2023:07:14_09:05:59",
                          "2023:07:14  9:05:59", " 2023:07:14 09:05:59", "２023:07:14 09:05:59",
                          "2023:07:14t09:05:59", "202a:07:14 09:05:59"})
    EXPECT_FALSE(DT_RE.match(std::string(bad))) << bad;
  // From offset 1 only 18 bytes remain, one too few; offset 100 lies beyond the text.
  EXPECT_FALSE(DT_RE.match("2023:07:14 09:05:59", 1));
  EXPECT_FALSE(DT_RE.match("2023:07:14 09:05:59", 100));
  const Bytes b{'1', '9', '9', '9', ':', '1', '2', ':', '3', '1', ' ', '2', '3', ':', '5', '9', ':', '5', '8'};
  EXPECT_EQ(DT_RE.match(ByteView(b)), (G{1999, 12, 31, 23, 59, 58}));
  // Evaluated while compiling, so match must stay constexpr; index 5 holds the seconds.
  static_assert(DT_RE.match("2000:01:02 03:04:05").value()[5] == 5);
}

}  // namespace
}  // namespace pixelfund
