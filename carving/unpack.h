// Bounds-checked unpacking of integers from bytes read off the medium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "carving/parser.h"
#include "media/reader.h"

namespace pixelfund {

// Each reads at pos and raises ShortRead when the field does not fit.
inline void need(ByteView b, std::size_t pos, std::size_t len) {
  if (pos > b.size() || b.size() - pos < len) throw ShortRead("short read");
}
// True when the bytes of lit stand at pos (false when they do not fit).
inline bool bytes_at(ByteView b, std::uint64_t pos, std::string_view lit) {
  return pos <= b.size() && b.size() - pos >= lit.size() &&
         std::memcmp(b.data() + pos, lit.data(), lit.size()) == 0;
}
inline std::uint8_t u8(ByteView b, std::size_t pos) {
  need(b, pos, 1);
  return b[pos];
}
inline std::uint16_t be16(ByteView b, std::size_t pos) {
  need(b, pos, 2);
  return static_cast<std::uint16_t>(b[pos] << 8 | b[pos + 1]);
}
inline std::uint16_t le16(ByteView b, std::size_t pos) {
  need(b, pos, 2);
  return static_cast<std::uint16_t>(b[pos + 1] << 8 | b[pos]);
}
inline std::uint32_t be32(ByteView b, std::size_t pos) {
  need(b, pos, 4);
  return std::uint32_t{b[pos]} << 24 | std::uint32_t{b[pos + 1]} << 16 |
         std::uint32_t{b[pos + 2]} << 8 | b[pos + 3];
}
inline std::uint32_t le32(ByteView b, std::size_t pos) {
  need(b, pos, 4);
  return std::uint32_t{b[pos + 3]} << 24 | std::uint32_t{b[pos + 2]} << 16 |
         std::uint32_t{b[pos + 1]} << 8 | b[pos];
}
inline std::uint64_t be64(ByteView b, std::size_t pos) {
  return std::uint64_t{be32(b, pos)} << 32 | be32(b, pos + 4);
}
inline std::uint64_t le64(ByteView b, std::size_t pos) {
  return std::uint64_t{le32(b, pos + 4)} << 32 | le32(b, pos);
}
// Byte order chosen at run time (TIFF "II" / "MM").
inline std::uint16_t u16(ByteView b, std::size_t pos, bool little) {
  return little ? le16(b, pos) : be16(b, pos);
}
inline std::uint32_t u32(ByteView b, std::size_t pos, bool little) {
  return little ? le32(b, pos) : be32(b, pos);
}
inline std::uint64_t u64(ByteView b, std::size_t pos, bool little) {
  return little ? le64(b, pos) : be64(b, pos);
}

}  // namespace pixelfund
