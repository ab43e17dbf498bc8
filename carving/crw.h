// Canon CRW: only the header is known, the end is left to the engine.
#pragma once

#include <cstdint>

namespace pixelfund {

inline constexpr std::int64_t CRW_HEAD = 26;  // "II", header length, "HEAPCCDR"...

}  // namespace pixelfund
