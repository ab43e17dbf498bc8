// Size and number texts for the user and the natural order of device paths.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pixelfund {

// A size or byte rate as text: a number, one blank and one of "B", "KB",
// "MB", "GB", "TB" (steps of 1024). Bytes without decimals, the other units
// with one decimal; an exact tie rounds to the even digit. Values below 1024
// of a unit keep that unit (1024 * 1024 - 1 gives "1024.0 KB"); nothing goes
// above "TB". Integer arguments convert to double exactly up to 2^53.
std::string human_size(double n);

// Decimal digits of n with "." between groups of three counted from the
// right: 1234567 gives "1.234.567", 999 gives "999".
std::string grouped_number(long long n);

// A run of decimal digits inside a natural key, held by its digits without
// leading zeros so that any length compares by value.
struct KeyNumber {
  std::string digits;  // "0" for zero, never a leading zero otherwise

  static KeyNumber of(std::string_view run);
  friend bool operator==(const KeyNumber&, const KeyNumber&) = default;
  friend std::strong_ordering operator<=>(const KeyNumber& a,
                                          const KeyNumber& b);
};

// Alternating text pieces and numbers, starting and ending with a text piece
// (possibly empty). Texts compare by code point (byte order of UTF-8),
// numbers by value; a key that is a prefix of another sorts first.
using KeyPiece = std::variant<std::string, KeyNumber>;
using NaturalKey = std::vector<KeyPiece>;

// The natural sort key of s: /dev/rdisk2 sorts before /dev/rdisk10, and a
// whole disk right before its partitions.
NaturalKey _natural_key(std::string_view s);

// Orders texts by their natural keys.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace pixelfund
