/*
 * Formats sizes and counts as text, and orders names by keys whose digit runs count as numbers,
 * stripped of leading zeros so that their lengths can be compared.
 */
#include "system/disks_size_text.h"

#include <cstdio>

namespace pixelfund {

std::string human_size(double n) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // 1536 ends as 1.5 KB; negative values stay in bytes.
  while (!(n < 1024) && unit < 4) {
    n /= 1024;
    ++unit;
  }
  char buf[400];  // room for the largest double printed in full
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f" : "%.1f", n);
  return std::string(buf) + " " + kUnits[unit];
}

std::string grouped_number(long long n) {
  // Digits of |n| without overflow at the smallest value.
  unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                               : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(u);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in where the digits left are a multiple of three: 1234567 gets them at i = 1 and
    // 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

KeyNumber KeyNumber::of(std::string_view run) {
  // Stops at the last digit, so "000" keeps one zero.
  size_t i = 0;
  while (i + 1 < run.size() && run[i] == '0') ++i;
  return KeyNumber{std::string(run.substr(i))};
}

std::strong_ordering operator<=>(const KeyNumber& a, const KeyNumber& b) {
  // Without leading zeros the longer run is larger: 10 beats 9.
  if (a.digits.size() != b.digits.size()) return a.digits.size() <=> b.digits.size();
  int c = a.digits.compare(b.digits);
  return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

NaturalKey _natural_key(std::string_view s) {
  NaturalKey key;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  for (;;) {
    size_t j = i;
    while (j < s.size() && !is_digit(s[j])) ++j;
    // Added even when empty, so that at any index two keys hold the same kind of piece.
    key.emplace_back(std::string(s.substr(i, j - i)));
    if (j == s.size()) break;
    size_t k = j;
    while (k < s.size() && is_digit(s[k])) ++k;
    key.emplace_back(KeyNumber::of(s.substr(j, k - j)));
    i = k;
  }
  return key;
}

bool natural_less(std::string_view a, std::string_view b) {
  // disk02 and disk2 have equal keys, so neither sorts before the other.
  return _natural_key(a) < _natural_key(b);
}

}  // namespace pixelfund
