// Photoshop documents (PSD) and large documents (PSB): measured from the
// header, the three length-prefixed sections and the image data.
#pragma once

#include <cstdint>

#include "media/tables.h"

namespace pixelfund {

inline constexpr std::int64_t PSD_HEAD = 26;
inline constexpr std::uint32_t PSD_MAX_CHANNELS = 56;
inline constexpr std::uint16_t PSD_MAX_MODE = 9;
// Largest run-length row table that is read.
inline constexpr std::uint64_t PSD_MAX_TABLE = 64 * MB;

// Bytes of uncompressed image data: ch × hgt rows of ⌈wid × depth / 8⌉
// bytes; BEYOND when it does not fit in 64 bits.
std::uint64_t psd_raw_size(std::uint64_t ch, std::uint64_t hgt,
                           std::uint64_t wid, std::uint64_t depth);

}  // namespace pixelfund
