// Constants of the capture-date reader and the preview: the EXIF date tags,
// the matcher of EXIF date texts and the preview limits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// DateTimeOriginal, DateTimeDigitized, DateTime, in order of preference.
inline constexpr std::array<std::uint16_t, 3> EXIF_DT_TAGS{36867, 36868, 306};

// Edge in pixels of the largest preview box (a square): the box a preview
// picture is shrunk to fit when no other is asked for.
inline constexpr int PREVIEW_PX = 360;
// The box, width × height in pixels, a preview picture is shrunk to fit,
// its aspect ratio kept: the largest size that fits both sides.
struct PreviewBox {
  int width = PREVIEW_PX;
  int height = PREVIEW_PX;
  bool operator==(const PreviewBox&) const = default;
};
// Finds larger than this (other than camera RAW files) get no preview.
inline constexpr std::int64_t PREVIEW_MAX_FILE = 80 * MB;
// Leading bytes of a camera RAW find searched for an embedded JPEG.
inline constexpr std::int64_t PREVIEW_RAW_SCAN = 48 * MB;

// Matcher of an EXIF date text "YYYY:MM:DD HH:MM:SS" (a "T" in place of the
// blank is accepted): four ASCII digits, ":", two digits, ":", two digits,
// blank or "T", two digits, ":", two digits, ":", two digits. A hand-written
// matcher in place of a regular expression: match() is anchored at `pos`
// (it does not search) and gives the six numbers, year first.
struct DtPattern {
  static constexpr std::size_t LENGTH = 19;
  using Groups = std::array<int, 6>;

  constexpr std::optional<Groups> match(std::string_view s, std::size_t pos = 0) const {
    if (pos > s.size() || s.size() - pos < LENGTH) return std::nullopt;
    // Pattern: D digit, ':' colon, 'S' blank or T.
    constexpr std::string_view shape = "DDDD:DD:DDSDD:DD:DD";
    for (std::size_t i = 0; i < LENGTH; ++i) {
      char c = s[pos + i];
      switch (shape[i]) {
        case 'D':
          if (c < '0' || c > '9') return std::nullopt;
          break;
        case 'S':
          if (c != ' ' && c != 'T') return std::nullopt;
          break;
        default:
          if (c != shape[i]) return std::nullopt;
      }
    }
    auto num = [&](std::size_t at, std::size_t n) {
      int v = 0;
      for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + at + i] - '0');
      return v;
    };
    return Groups{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
  }

  std::optional<Groups> match(ByteView b, std::size_t pos = 0) const {
    return match(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), pos);
  }
};

// The one EXIF date matcher (spelled without the leading underscore, which
// C++ reserves before a capital letter).
inline constexpr DtPattern DT_RE{};

}  // namespace pixelfund
