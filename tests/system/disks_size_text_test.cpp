/*
 * Pins down the texts shown for sizes and counts and the order in which device paths are sorted.
 * Most checks are tables of input and exact expected text, so a change in rounding, unit choice or
 * separators shows up here. The sorting tests first fix the pieces a key is made of, then the
 * order that follows from them.
 */
#include "system/disks_size_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace pixelfund {
namespace {

TEST(HumanSize, UnitsRoundingAndLimits) {
  // A power of two, so the double is exact and the limit cases below carry no rounding error of
  // their own.
  const double TB = std::pow(1024.0, 4);
  const struct {
    double n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {15.0 * 1024 * 1024, "15.0 MB"},
      {32e9, "29.8 GB"},
      {500e9, "465.7 GB"},
      {4e12, "3.6 TB"},
      // Just below the next unit: stays in the unit, prints as 1024.0.
      {1024.0 * 1024 - 1, "1024.0 KB"},
      {1024.0 * 1024, "1.0 MB"},
      // Nothing above TB.
      {1024 * TB, "1024.0 TB"},
      {2048 * TB, "2048.0 TB"},
      // Floating-point rates; exact ties go to the even digit.
      {512.6, "513 B"},
      {2.5, "2 B"},
      {3.5, "4 B"},
      {1023.5, "1024 B"},
      {1024 * 1.25, "1.2 KB"},
      {1024 * 1.75, "1.8 KB"},
      {-5, "-5 B"},
  };
  // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, still KB, and prints as
  // 1024.0.
  for (const auto& c : cases) EXPECT_EQ(human_size(c.n), c.text) << c.n;
}

// Integer types must give the same text as doubles: 1 << 40 is exactly 1024 to the fourth power,
// the first value shown in TB.
TEST(HumanSize, IntegerArguments) {
  EXPECT_EQ(human_size(static_cast<std::int64_t>(1) << 40), "1.0 TB");
  EXPECT_EQ(human_size(static_cast<std::uint64_t>(32000000000ULL)), "29.8 GB");
  EXPECT_EQ(human_size(std::size_t{1023}), "1023 B");
}

// The sign takes no part in the grouping, and INT64_MIN has no positive counterpart in 64 bits, so
// simply negating the number would overflow.
TEST(GroupedNumber, DotsBetweenGroupsOfThreeFromTheRight) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0"},          {400, "400"},           {999, "999"},
      {1000, "1.000"},   {12400, "12.400"},      {1234567, "1.234.567"},
      {-1234, "-1.234"}, {INT64_MIN, "-9.223.372.036.854.775.808"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(grouped_number(n), text) << n;
}

// Keys begin and end with a text piece, empty if need be, so text sits at even positions and
// numbers at odd ones. Two keys therefore compare like with like at a given position, even "7"
// against "devfs".
TEST(NaturalKey, PiecesAlternateAndNumbersCompareByValue) {
  EXPECT_EQ(_natural_key("/dev/rdisk10"),
            (NaturalKey{std::string("/dev/rdisk"), KeyNumber{"10"}, std::string()}));
  EXPECT_EQ(_natural_key("/dev/rdisk4s1"),
            (NaturalKey{std::string("/dev/rdisk"), KeyNumber{"4"}, std::string("s"),
                        KeyNumber{"1"}, std::string()}));
  EXPECT_EQ(_natural_key("devfs"), (NaturalKey{std::string("devfs")}));
  EXPECT_EQ(_natural_key(""), (NaturalKey{std::string()}));
  EXPECT_EQ(_natural_key("7"), (NaturalKey{std::string(), KeyNumber{"7"}, std::string()}));
  // Leading zeros vanish; a number longer than any machine integer still
  // compares by value.
  EXPECT_EQ(_natural_key("disk007"), _natural_key("disk7"));
  // Stripping zeros must leave one digit, or the number would become empty.
  EXPECT_EQ(_natural_key("x000"), (NaturalKey{std::string("x"), KeyNumber{"0"}, std::string()}));
  // Compared as plain text, the 9 would sort after the 1; the number with fewer digits has to come
  // first.
  EXPECT_TRUE(natural_less("d99999999999999999999999", "d100000000000000000000000"));
  EXPECT_FALSE(natural_less("d100000000000000000000000", "d99999999999999999999999"));
  // Text pieces compare by code point, case-sensitive.
  EXPECT_TRUE(natural_less("Disk1", "disk1"));
}

TEST(NaturalKey, SortsDisksBeforeTheirPartitions) {
  std::vector<std::string> paths = {"/dev/rdisk10",  "/dev/rdisk2",    "/dev/rdisk4s1",
                                    "/dev/rdisk4",   "/dev/rdisk0",    "/dev/rdisk0s10",
                                    "/dev/rdisk0s2"};
  std::stable_sort(paths.begin(), paths.end(),
                   [](const auto& a, const auto& b) { return natural_less(a, b); });
  // disk4 precedes disk4s1 because after the equal number 4 its key has an empty text, which is
  // less than "s". disk10 comes last as 10 > 4, though "1" sorts before "2" as text.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/rdisk0", "/dev/rdisk0s2", "/dev/rdisk0s10",
                                             "/dev/rdisk2", "/dev/rdisk4", "/dev/rdisk4s1",
                                             "/dev/rdisk10"}));
  // Equal keys keep their input order in a stable sort.
  std::vector<std::string> same = {"/dev/disk007", "/dev/disk7"};
  std::stable_sort(same.begin(), same.end(),
                   [](const auto& a, const auto& b) { return natural_less(a, b); });
  // Neither path is less than the other, as both keys hold the number 7.
  EXPECT_EQ(same, (std::vector<std::string>{"/dev/disk007", "/dev/disk7"}));
}

}  // namespace
}  // namespace pixelfund
