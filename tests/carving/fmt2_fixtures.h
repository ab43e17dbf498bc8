// Builders for ISO base media boxes, RAF, CRW, MRW, X3F and PSD/PSB test
// files, and a parser call that maps parse and I/O errors to "no file" the
// way the carving engine does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "carving/parser.h"
#include "tests/carving/fmt_fixtures.h"
#include "media/errors.h"
#include "media/reader.h"

namespace pixelfund::testing::fmt2 {

inline void put_be16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
inline void put_be64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
inline void put_le32(Bytes& b, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(std::uint8_t(v >> s));
}
inline void put_str(Bytes& b, std::string_view s) {
  for (char c : s) b.push_back(std::uint8_t(c));
}
inline void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) put(out, p);
  return out;
}
// n bytes counting 1, 2, 3 ... (never a valid box header chain by accident).
inline Bytes filler(std::size_t n, std::uint8_t start = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(start + i);
  return b;
}

// ---- ISO base media

// A box with a 32-bit size: 8-byte header and payload.
inline Bytes box(std::string_view type, const Bytes& payload = {}) {
  Bytes b;
  put_be32(b, std::uint32_t(8 + payload.size()));
  put_str(b, type);
  put(b, payload);
  return b;
}
inline Bytes box(std::string_view type, std::size_t payload_len) {
  return box(type, Bytes(payload_len, 0xAB));
}
// A box with size field 1 and a 64-bit size: 16-byte header and payload.
inline Bytes box64(std::string_view type, const Bytes& payload) {
  Bytes b;
  put_be32(b, 1);
  put_str(b, type);
  put_be64(b, 16 + payload.size());
  put(b, payload);
  return b;
}
// Only a header, with whatever size field is wanted.
inline Bytes box_header(std::uint32_t size, std::string_view type) {
  Bytes b;
  put_be32(b, size);
  put_str(b, type);
  return b;
}
inline Bytes box_header64(std::uint64_t size, std::string_view type) {
  Bytes b = box_header(1, type);
  put_be64(b, size);
  return b;
}
// An "ftyp" box: major brand, minor version 0, compatible brands.
inline Bytes ftyp(std::string_view major, std::vector<std::string_view> compat = {}) {
  Bytes p;
  put_str(p, major);
  put_be32(p, 0);
  for (auto c : compat) put_str(p, c);
  return box("ftyp", p);
}
// A still picture in the common layout: "ftyp", "meta", "mdat".
inline Bytes heif_file(std::string_view major, std::vector<std::string_view> compat,
                       std::size_t meta_len = 100, std::size_t mdat_len = 300) {
  return cat({ftyp(major, std::move(compat)), box("meta", meta_len),
              box("mdat", mdat_len)});
}
// A CR3-shaped file: "ftyp" crx, "moov", a "uuid" box and "mdat".
inline Bytes cr3_file(std::size_t mdat_len = 2000) {
  return cat({ftyp("crx ", {"crx ", "isom"}), box("moov", 400), box("uuid", 64),
              box("mdat", mdat_len)});
}

// ---- RAF, CRW, MRW, X3F

// A RAF header (112 bytes) with three (offset, length) pairs, padded with
// filler to total bytes (at least 112).
inline Bytes raf_file(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs,
                      std::size_t total = 112) {
  Bytes b;
  put_str(b, "FUJIFILMCCD-RAW ");
  put_str(b, "0201FF383501");  // format and camera ids
  while (b.size() < 84) b.push_back(0x20);
  pairs.resize(3);
  for (auto [o, l] : pairs) {
    put_be32(b, o);
    put_be32(b, l);
  }
  put_be32(b, 0);
  if (total > b.size()) put(b, filler(total - b.size(), 0x31));
  return b;
}
inline Bytes crw_file(std::size_t total = 512) {
  Bytes b;
  put_str(b, "II");
  b.insert(b.end(), {0x1A, 0, 0, 0});
  put_str(b, "HEAPCCDR");
  b.insert(b.end(), {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (total > b.size()) put(b, filler(total - b.size(), 0x41));
  return b;
}
// MRW: "\0MRM", header-block length, then "\0PRD" and block bytes up to
// total.
inline Bytes mrw_file(std::uint32_t block_len, std::size_t total = 64) {
  Bytes b;
  put_str(b, std::string_view("\0MRM", 4));
  put_be32(b, block_len);
  put_str(b, std::string_view("\0PRD", 4));
  put_be32(b, 24);
  if (total > b.size()) put(b, filler(total - b.size(), 0x51));
  return b;
}
inline Bytes x3f_file(std::uint32_t version, std::size_t total = 64) {
  Bytes b;
  put_str(b, "FOVb");
  put_le32(b, version);
  if (total > b.size()) put(b, filler(total - b.size(), 0x61));
  return b;
}

// ---- PSD / PSB

struct Psd {
  std::uint16_t version = 1;
  std::uint16_t channels = 1;
  std::uint32_t height = 1;
  std::uint32_t width = 1;
  std::uint16_t depth = 8;
  std::uint16_t mode = 3;
  std::uint32_t color_len = 0;
  std::uint32_t resources_len = 0;
  std::uint64_t layers_len = 0;
  std::uint16_t compression = 0;
  // Run-length row lengths (compression 1); the rows are written as filler.
  std::vector<std::uint32_t> rle_rows = {};
  // Raw image bytes written after the compression field (compression 0, or
  // anything for other values); by default the exact raw size.
  std::int64_t data_len = -1;
};

// The bytes of a document as described; the sections are filled with
// filler of their stated length.
inline Bytes psd_file(const Psd& d) {
  Bytes b;
  put_str(b, "8BPS");
  put_be16(b, d.version);
  b.insert(b.end(), 6, 0);
  put_be16(b, d.channels);
  put_be32(b, d.height);
  put_be32(b, d.width);
  put_be16(b, d.depth);
  put_be16(b, d.mode);
  put_be32(b, d.color_len);
  put(b, filler(d.color_len, 0x11));
  put_be32(b, d.resources_len);
  put(b, filler(d.resources_len, 0x21));
  if (d.version == 2) put_be64(b, d.layers_len); else put_be32(b, std::uint32_t(d.layers_len));
  put(b, filler(d.layers_len, 0x31));
  put_be16(b, d.compression);
  if (d.compression == 1) {
    std::uint64_t sum = 0;
    for (auto n : d.rle_rows) {
      if (d.version == 2) put_be32(b, n); else put_be16(b, n);
      sum += n;
    }
    put(b, filler(sum, 0x71));
  } else {
    std::uint64_t n = d.data_len >= 0 ? std::uint64_t(d.data_len)
                                      : std::uint64_t(d.channels) * d.height *
                                            ((std::uint64_t(d.width) * d.depth + 7) / 8);
    put(b, filler(n, 0x81));
  }
  return b;
}

// ---- a large medium of zeros with a few placed byte strings

// Reads as zeros except where pieces were placed; lets tests reach limits of
// hundreds of MiB or more without holding them in memory.
class SparseReader final : public MediumReader {
 public:
  explicit SparseReader(std::int64_t size) : size_(size) {}
  SparseReader& place(std::int64_t off, Bytes data) {
    pieces_.emplace_back(off, std::move(data));
    return *this;
  }
  std::int64_t size() const override { return size_; }
  Bytes read(std::int64_t off, std::int64_t n) override { return pread(off, n); }
  Bytes pread(std::int64_t off, std::int64_t n) override {
    if (off < 0 || n <= 0 || off >= size_) return {};
    n = std::min(n, size_ - off);
    Bytes out(static_cast<std::size_t>(n), 0);
    for (const auto& [at, data] : pieces_) {
      const std::int64_t from = std::max(at, off);
      const std::int64_t to = std::min(at + std::int64_t(data.size()), off + n);
      for (std::int64_t i = from; i < to; ++i)
        out[static_cast<std::size_t>(i - off)] = data[static_cast<std::size_t>(i - at)];
    }
    return out;
  }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    const Bytes b = pread(off, n);
    std::uint8_t* p = buf.reserve(b.size());
    std::copy(b.begin(), b.end(), p);
    return ByteView(p, b.size());
  }

 private:
  std::int64_t size_;
  std::vector<std::pair<std::int64_t, Bytes>> pieces_;
};

// ---- calling a parser

// The engine's error rule and the result text come from the shared helpers.
using testing::parse_as_engine;
using testing::show;

inline std::string ok_find(std::int64_t size, const std::string& ext) {
  return show(ParsedFile{size, FindStatus::ok, ext});
}
inline std::string open_find(std::int64_t size, const std::string& ext) {
  return show(ParsedFile{size, FindStatus::open, ext});
}
inline const std::string NONE = "none";

}  // namespace pixelfund::testing::fmt2
