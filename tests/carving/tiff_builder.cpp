/*
 * Builds TIFF files in memory for tests, in either byte order. TiffTag describes a directory entry
 * by numbers, raw bytes or a ready field, and TiffBuilder writes headers, directories and data at
 * chosen offsets into one buffer that grows as needed. Its ifd method encodes the entries and
 * places longer values behind the table. tiff_flavour combines these steps into a small complete
 * file of a given kind, with one directory and one strip.
 */
#include "tests/carving/tiff_builder.h"

#include <algorithm>
#include <stdexcept>

namespace pixelfund::testing {

namespace {

// The width of one value of a TIFF type. When ifd encodes numbers it only tells 2 from the rest
// and writes 4 bytes for any other width; the factories that take numbers use types 3, 4 and 13.
std::uint32_t type_size(std::uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 1;
  }
}

}  // namespace

TiffTag TiffTag::shorts(std::uint16_t tag, std::vector<std::uint32_t> v) {
  // Braced initialisers are evaluated from left to right, so the count is read before the vector
  // is moved from.
  TiffTag t{tag, 3, static_cast<std::uint32_t>(v.size()), std::move(v), {}, {}};
  return t;
}
TiffTag TiffTag::longs(std::uint16_t tag, std::vector<std::uint32_t> v) {
  TiffTag t{tag, 4, static_cast<std::uint32_t>(v.size()), std::move(v), {}, {}};
  return t;
}
TiffTag TiffTag::ifds(std::uint16_t tag, std::vector<std::uint32_t> v) {
  TiffTag t{tag, 13, static_cast<std::uint32_t>(v.size()), std::move(v), {}, {}};
  return t;
}
TiffTag TiffTag::ascii(std::uint16_t tag, const std::string& text) {
  Bytes b(text.begin(), text.end());
  // The closing zero byte is part of the value and of its count, so a text of four letters already
  // has five bytes and no longer fits in the entry.
  b.push_back(0);
  return bytes(tag, 2, std::move(b));
}
// The count is the number of bytes, whatever the type.
TiffTag TiffTag::bytes(std::uint16_t tag, std::uint16_t type, Bytes v) {
  TiffTag t{tag, type, static_cast<std::uint32_t>(v.size()), {}, std::move(v), {}};
  return t;
}
// The field is written as it stands and no data is placed, so a test can pair a count with any
// offset it likes.
TiffTag TiffTag::with_field(std::uint16_t tag, std::uint16_t type,
                            std::uint32_t count, std::uint32_t field) {
  TiffTag t{tag, type, count, {}, {}, field};
  return t;
}

TiffBuilder::TiffBuilder(bool little, std::uint16_t magic) : le_(little) {
  // Sixteen bytes hold the 8-byte header and leave room for the CR2 mark at 8. The first directory
  // offset starts out as 8 and is changed with first_ifd.
  data_.assign(16, 0);
  data_[0] = data_[1] = little ? 'I' : 'M';
  put16(2, magic);
  put32(4, 8);
}

TiffBuilder& TiffBuilder::first_ifd(std::uint32_t rel) {
  put32(4, rel);
  return *this;
}

TiffBuilder& TiffBuilder::cr2_mark() {
  data_[8] = 'C';
  data_[9] = 'R';
  data_[10] = 2;
  return *this;
}

// Only ever lengthens the buffer, with zeros, so writes may come in any order. The bound of 2^31
// bytes turns a mistaken offset into an exception instead of a huge allocation.
void TiffBuilder::grow(std::uint64_t n) {
  if (n > (std::uint64_t{1} << 31)) throw std::length_error("fixture too large");
  if (data_.size() < n) data_.resize(n, 0);
}

// Unlike grow, this can also shorten the buffer and so cut a finished file.
TiffBuilder& TiffBuilder::resize(std::uint64_t n) {
  if (n > (std::uint64_t{1} << 31)) throw std::length_error("fixture too large");
  data_.resize(n, 0);
  return *this;
}

// Keeps the low 16 bits of v. In big-endian files the low byte goes to the higher address.
void TiffBuilder::put16(std::uint64_t at, std::uint32_t v) {
  grow(at + 2);
  data_[at + (le_ ? 0 : 1)] = static_cast<std::uint8_t>(v);
  data_[at + (le_ ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8);
}

void TiffBuilder::put32(std::uint64_t at, std::uint32_t v) {
  grow(at + 4);
  for (int i = 0; i < 4; ++i)
    data_[at + (le_ ? i : 3 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

TiffBuilder& TiffBuilder::put(std::uint64_t at, const Bytes& data) {
  grow(at + data.size());
  std::copy(data.begin(), data.end(), data_.begin() + static_cast<std::ptrdiff_t>(at));
  return *this;
}

TiffBuilder& TiffBuilder::fill(std::uint64_t at, std::uint64_t len, std::uint8_t byte) {
  grow(at + len);
  std::fill_n(data_.begin() + static_cast<std::ptrdiff_t>(at), len, byte);
  return *this;
}

// Writes the entry count alone, so a directory can claim entries that were not written.
TiffBuilder& TiffBuilder::raw_count(std::uint32_t at, std::uint16_t count) {
  put16(at, count);
  return *this;
}

// Writes a directory at the given offset and returns the offset just behind its last outside
// value, where the caller can go on. The table takes 2 bytes, 12 for each entry and 4 for the next
// offset: two tags at 8 end at 38, and outside values start there.
std::uint32_t TiffBuilder::ifd(std::uint32_t at, const std::vector<TiffTag>& tags,
                               std::uint32_t next) {
  const std::uint64_t table_end = std::uint64_t{at} + 2 + 12 * tags.size() + 4;
  std::uint64_t data_at = table_end;
  put16(at, static_cast<std::uint32_t>(tags.size()));
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const TiffTag& t = tags[i];
    const std::uint64_t e = std::uint64_t{at} + 2 + 12 * i;
    put16(e, t.tag);
    put16(e + 2, t.type);
    put32(e + 4, t.count);
    // Clears the field first, so a value shorter than four bytes is followed by zeros.
    put32(e + 8, 0);
    if (t.field) {
      put32(e + 8, *t.field);
      continue;
    }
    // The values, encoded in file order.
    TiffBuilder enc(le_);
    // The constructor has already put a header into the buffer; the value bytes must start at 0.
    enc.data_.clear();
    if (!t.nums.empty()) {
      const std::uint32_t w = type_size(t.type);
      for (std::size_t k = 0; k < t.nums.size(); ++k) {
        if (w == 2)
          enc.put16(k * 2, t.nums[k]);
        else
          enc.put32(k * 4, t.nums[k]);
      }
    } else {
      enc.data_ = t.raw;
    }
    // Up to four bytes go into the entry itself, from its first byte on; longer values are stored
    // outside and the field holds their offset.
    if (enc.data_.size() <= 4) {
      put(e + 8, enc.data_);
    } else {
      // Moves an odd offset up by one, so outside values start on even offsets.
      data_at += data_at & 1;
      put32(e + 8, static_cast<std::uint32_t>(data_at));
      put(data_at, enc.data_);
      data_at += enc.data_.size();
    }
  }
  put32(table_end - 4, next);
  grow(table_end);
  return static_cast<std::uint32_t>(data_at);
}

Bytes tiff_flavour(const std::string& flavour, const std::string& make,
                   std::uint32_t strip_len, bool little) {
  using namespace tiff_tag;
  std::uint16_t magic = 42;
  if (flavour == "rw2") magic = 85;
  if (flavour == "orf") magic = 0x4F52;
  // The special magics are matched in little-endian form only: 0x4F52 then gives the bytes RO
  // behind II. The caller's choice of byte order counts only for magic 42.
  if (magic != 42) little = true;
  TiffBuilder b(little, magic);
  if (flavour == "cr2") b.cr2_mark();
  const std::uint32_t strip_at = 512;
  std::vector<TiffTag> tags;
  tags.push_back(TiffTag::shorts(IMAGE_WIDTH, {64}));
  if (!make.empty()) tags.push_back(TiffTag::ascii(MAKE, make));
  if (flavour == "rw2") {
    tags.push_back(TiffTag::longs(RW2_RAW_START, {strip_at}));
  } else {
    tags.push_back(TiffTag::longs(STRIP_OFFSETS, {strip_at}));
    tags.push_back(TiffTag::longs(STRIP_BYTE_COUNTS, {strip_len}));
  }
  if (flavour == "dng") tags.push_back(TiffTag::bytes(DNG_VERSION, 1, {1, 4, 0, 0}));
  if (flavour == "raw") tags.push_back(TiffTag::shorts(PHOTOMETRIC, {PHOTOMETRIC_CFA}));
  // CR2 files keep IFD0 behind their mark; the others right after the header
  // (the ORF and RW2 headers are matched with a first IFD offset of 8).
  const std::uint32_t ifd0 = flavour == "cr2" ? 16 : 8;
  b.first_ifd(ifd0);
  const std::uint32_t end = b.ifd(ifd0, tags);
  // The strip is written at the fixed offset 512 after the directory and would overwrite values
  // that reach beyond it.
  if (end > strip_at) throw std::length_error("Make text too long for the fixture");
  // Strip bytes that are neither zero nor a signature at any sector start.
  Bytes strip(strip_len);
  for (std::uint32_t i = 0; i < strip_len; ++i)
    strip[i] = static_cast<std::uint8_t>(0x40 + (i * 13) % 61);
  b.put(strip_at, strip);
  return b.bytes();
}

}  // namespace pixelfund::testing
