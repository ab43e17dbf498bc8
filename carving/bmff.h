// ISO base media files (HEIC/HEIF, AVIF, CR3): measured along the chain of
// top-level boxes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pixelfund {

// The box types the walk accepts at the top level whatever their bytes. Other
// printable types count only until the boxes of a whole picture were seen.
inline constexpr std::array<std::string_view, 17> BMFF_TOP = {
    "ftyp", "styp", "moov", "mdat", "meta", "free", "skip", "wide", "uuid",
    "pdin", "prft", "mfra", "moof", "sidx", "ssix", "emsg", "idat"};

// A four-byte box type or brand as a big-endian integer.
constexpr std::uint32_t fourcc(std::string_view s) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 |
         std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint8_t(s[3]);
}

// Whether a box type belongs to BMFF_TOP.
bool bmff_top(std::uint32_t type);

// The extension ("cr3", "avif", "heic" or "heif") a set of brands stands for.
std::string_view bmff_ext(std::span<const std::uint32_t> brands);

}  // namespace pixelfund
