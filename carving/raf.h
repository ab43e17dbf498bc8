// Fujifilm RAF: the header's three (offset, length) pairs give the end.
#pragma once

#include <cstddef>

namespace pixelfund {

inline constexpr std::size_t RAF_HEAD = 112;      // bytes read at the start
inline constexpr std::size_t RAF_MIN_HEAD = 108;  // the pairs end here
inline constexpr std::size_t RAF_PAIRS_AT = 84;   // first offset field

}  // namespace pixelfund
