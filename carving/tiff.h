// TIFF and TIFF-based camera RAW files: the tables and helpers behind
// parse_tiff (declared in carving/signatures.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "media/reader.h"

namespace pixelfund {

// Field type -> bytes per value. Types outside the table (0, 14, 15, 19 and
// up) make the whole entry count for nothing.
std::optional<std::uint32_t> tiff_type_size(std::uint16_t type);
inline constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 16>
    TIFF_TYPE_SIZE = {{{1, 1}, {2, 1}, {3, 2}, {4, 4}, {5, 8}, {6, 1},
                       {7, 1}, {8, 2}, {9, 4}, {10, 8}, {11, 4}, {12, 8},
                       {13, 4}, {16, 8}, {17, 8}, {18, 8}}};

// (prefix of the upper-case Make text, extension); the first match wins.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16>
    MAKE_EXT = {{{"NIKON", "nef"},
                 {"SONY", "arw"},
                 {"PENTAX", "pef"},
                 {"RICOH", "pef"},
                 {"SAMSUNG", "srw"},
                 {"OLYMPUS", "orf"},
                 {"OM DIGITAL", "orf"},
                 {"HASSELBLAD", "3fr"},
                 {"PHASE ONE", "iiq"},
                 {"LEAF", "mos"},
                 {"SEIKO EPSON", "erf"},
                 {"KODAK", "dcr"},
                 {"EASTMAN KODAK", "dcr"},
                 {"MAMIYA", "mef"},
                 {"PANASONIC", "rw2"},
                 {"LEICA", "rwl"}}};

// Limits of one walk: directories reached through SubIFD, EXIF, GPS and
// Interoperability pointers; pages of the main IFD chain (multi-page files
// have hundreds); bytes of directories and tag values read.
inline constexpr std::size_t TIFF_MAX_SUB_IFDS = 64;
inline constexpr std::size_t TIFF_MAX_PAGES = 4096;
inline constexpr std::uint64_t TIFF_MAX_WALK_BYTES = std::uint64_t{64} << 20;
inline constexpr std::uint32_t TIFF_MAX_ENTRIES = 1000;
inline constexpr std::uint32_t TIFF_MAX_VALUES = 200000;
inline constexpr std::size_t TIFF_MAX_MAKE = 64;

// The Make text as the extension rules compare it: the bytes up to the first
// zero byte, read as Latin-1, white space trimmed at both ends, upper case.
// The result is Latin-1 bytes again.
std::string tiff_make_text(ByteView raw);

// The extension for a TIFF whose Make and Model texts are `make` and `model`
// (already upper case), when no header mark or DNGVersion tag decides: with
// `raw_data` (a directory holds colour filter array or linear raw data) the
// MAKE_EXT row, "nrw" for a Nikon COOLPIX (in Make or Model); "tif"
// otherwise, since scanners, editors and cameras that shoot TIFF write a
// maker's Make too.
std::string_view tiff_make_ext(std::string_view make, std::string_view model,
                               bool raw_data);

}  // namespace pixelfund
