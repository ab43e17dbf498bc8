// Sigma X3F: a known format version marks a file whose end the engine
// estimates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixelfund {

inline constexpr std::size_t X3F_HEAD = 8;                  // "FOVb" and the version
inline constexpr std::uint32_t X3F_MIN_VERSION = 0x20000;   // 2.0
inline constexpr std::uint32_t X3F_MAX_VERSION = 0x40100;   // 4.1
inline constexpr std::int64_t X3F_MIN_SIZE = 40;

}  // namespace pixelfund
