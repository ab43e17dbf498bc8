// Test fixtures: small TIFF structures written byte by byte, with the IFDs,
// tags and data placed at offsets the test chooses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "media/reader.h"

namespace pixelfund::testing {

// One IFD entry. Values are written in the builder's byte order; data longer
// than four bytes goes behind the IFD's entry table unless `field` gives the
// value field outright.
struct TiffTag {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint32_t> nums;  // SHORT, LONG and IFD values
  Bytes raw;                        // BYTE, ASCII and UNDEFINED values
  std::optional<std::uint32_t> field;

  static TiffTag shorts(std::uint16_t tag, std::vector<std::uint32_t> v);
  static TiffTag longs(std::uint16_t tag, std::vector<std::uint32_t> v);
  static TiffTag ifds(std::uint16_t tag, std::vector<std::uint32_t> v);
  // ASCII text with its closing zero byte counted.
  static TiffTag ascii(std::uint16_t tag, const std::string& text);
  static TiffTag bytes(std::uint16_t tag, std::uint16_t type, Bytes v);
  // Type, count and value field as given; nothing else is written.
  static TiffTag with_field(std::uint16_t tag, std::uint16_t type,
                            std::uint32_t count, std::uint32_t field);
};

// Tag numbers the fixtures use.
namespace tiff_tag {
inline constexpr std::uint16_t MAKE = 271, STRIP_OFFSETS = 273,
                               STRIP_BYTE_COUNTS = 279, RW2_RAW_START = 280,
                               TILE_OFFSETS = 324, TILE_BYTE_COUNTS = 325,
                               SUB_IFDS = 330, JPEG_OFFSET = 513,
                               JPEG_LENGTH = 514, EXIF_IFD = 34665,
                               GPS_IFD = 34853, INTEROP_IFD = 40965,
                               DNG_VERSION = 50706, IMAGE_WIDTH = 256,
                               EXPOSURE_TIME = 33434, MODEL = 272,
                               PHOTOMETRIC = 262;
// PhotometricInterpretation of camera sensor data.
inline constexpr std::uint32_t PHOTOMETRIC_CFA = 32803, PHOTOMETRIC_LINEAR_RAW = 34892;
}

class TiffBuilder {
 public:
  // Header "II" (little) or "MM" (big) with the given magic number written in
  // that byte order: 42 for TIFF, 0x4F52 / 0x5352 for "IIRO" / "IIRS",
  // 85 for "IIU\0".
  explicit TiffBuilder(bool little = true, std::uint16_t magic = 42);

  // First IFD offset at byte 4 (8 by default).
  TiffBuilder& first_ifd(std::uint32_t rel);
  // "CR", 2 at bytes 8-10.
  TiffBuilder& cr2_mark();
  // Writes an IFD at `at` with its entries in the given order, the next-IFD
  // offset, and the out-of-line data right behind the table. Returns the
  // offset just past everything written.
  std::uint32_t ifd(std::uint32_t at, const std::vector<TiffTag>& tags,
                    std::uint32_t next = 0);
  // An IFD whose entry count is `count` and nothing else.
  TiffBuilder& raw_count(std::uint32_t at, std::uint16_t count);
  // Bytes at an offset; the file grows (with zeros) as needed.
  TiffBuilder& put(std::uint64_t at, const Bytes& data);
  TiffBuilder& fill(std::uint64_t at, std::uint64_t len, std::uint8_t byte);
  TiffBuilder& resize(std::uint64_t n);

  void put16(std::uint64_t at, std::uint32_t v);
  void put32(std::uint64_t at, std::uint32_t v);

  std::uint64_t size() const { return data_.size(); }
  const Bytes& bytes() const { return data_; }

 private:
  void grow(std::uint64_t n);
  bool le_;
  Bytes data_;
};

// A complete small file of one flavour: header, IFD0 (at 16 for cr2, else 8) with the given Make (none
// when empty), a strip of `strip_len` bytes, and whatever marks the flavour
// needs ("cr2": the CR2 mark; "dng": DNGVersion; "rw2": magic 85 and a raw
// data start, giving an open end; "orf": the IIRO header; "raw": a classic
// header and colour filter array data, the RAW of a camera maker's Make;
// "tif": a plain picture, whatever its Make). The strip ends the
// file, so its size is the structure's extent (except for "rw2").
Bytes tiff_flavour(const std::string& flavour, const std::string& make,
                   std::uint32_t strip_len = 700, bool little = true);

}  // namespace pixelfund::testing
