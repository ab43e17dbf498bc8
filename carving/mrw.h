// Minolta MRW: the header block's length gives the start of the image data,
// the smallest size of an open-ended find.
#pragma once

#include <cstddef>

namespace pixelfund {

inline constexpr std::size_t MRW_HEAD = 8;  // "\0MRM" and the block length

}  // namespace pixelfund
