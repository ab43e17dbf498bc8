/*
 * Writes PNG and JPEG streams by hand, without ever holding the full picture's pixels. The PNG
 * side compresses one block of rows, repeats the packed bytes and computes the checksum of the
 * whole from the checksums of the parts. The JPEG side picks Huffman tables in which every symbol
 * it needs is a single 0 bit, so the scan data is a computed number of zero bits.
 */
#include "tools/picture_fixture.h"

// zlib's 64-bit file functions are not used (and macOS has no off64_t).
#undef _LARGEFILE64_SOURCE
#include <zlib.h>

#include <stdexcept>

#include "tools/jpeg_fixture.h"

namespace pixelfund::tools {

namespace {

void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void png_chunk(Bytes& png, const char* type, const Bytes& data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  // The CRC covers type and data but not the length field, so its start is taken after the length
  // is written.
  std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  uLong crc = crc32(0L, png.data() + start, static_cast<uInt>(png.size() - start));
  put_be32(png, static_cast<std::uint32_t>(crc));
}

// Raw deflate of `in`, ended with a full flush (byte-aligned, no reference
// to earlier data, not the last block) or as the last block.
Bytes deflate_raw(const Bytes& in, bool last) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // Room for the whole result, flush marker included, since deflate is called just once; leftover
  // input counts as failure below.
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

Bytes solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if (width == 0 || height == 0) throw std::invalid_argument("empty picture");
  Bytes row(1 + static_cast<std::size_t>(width) * 3);
  row[0] = 0;  // filter: none
  for (std::size_t x = 0; x < width; ++x) {
    row[1 + 3 * x] = r;
    row[2 + 3 * x] = g;
    row[3 + 3 * x] = b;
  }
  // Blocks of up to ~4 MiB of rows, each compressed once.
  const std::uint32_t per_block = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((4u << 20) / row.size()));
  auto rows = [&](std::uint32_t n) {
    Bytes out;
    out.reserve(row.size() * n);
    for (std::uint32_t i = 0; i < n; ++i) out.insert(out.end(), row.begin(), row.end());
    return out;
  };
  // Taking height - 1 leaves the last block 1 to per_block rows. At width 1000 a row has 3001
  // bytes and per_block is 1397, so height 3000 gives 2 full blocks and a rest of 206.
  const std::uint32_t full = (height - 1) / per_block;  // repeated blocks before the last one
  const std::uint32_t rest = height - full * per_block;
  // The zlib header, written here because deflate_raw produces none; the Adler-32 trailer follows
  // the last block for the same reason.
  Bytes idat{0x78, 0xDA};
  uLong adler = adler32(0L, Z_NULL, 0);
  if (full > 0) {
    Bytes block = rows(per_block);
    Bytes packed = deflate_raw(block, false);
    uLong block_adler = adler32(1L, block.data(), static_cast<uInt>(block.size()));
    for (std::uint32_t i = 0; i < full; ++i) {
      idat.insert(idat.end(), packed.begin(), packed.end());
      // Extends the checksum by one block without reading its bytes again. This needs block_adler
      // to start from 1, the initial Adler-32 value, and the block's unpacked length.
      adler = adler32_combine(adler, block_adler, static_cast<z_off_t>(block.size()));
    }
  }
  Bytes tail = rows(rest);
  Bytes packed = deflate_raw(tail, true);
  idat.insert(idat.end(), packed.begin(), packed.end());
  adler = adler32_combine(adler, adler32(1L, tail.data(), static_cast<uInt>(tail.size())),
                          static_cast<z_off_t>(tail.size()));
  put_be32(idat, static_cast<std::uint32_t>(adler));

  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", idat);
  png_chunk(png, "IEND", {});
  return png;
}

Bytes flat_jpeg(std::uint16_t width, std::uint16_t height, int h, int v, bool progressive) {
  if (width == 0 || height == 0 || h < 1 || h > 2 || v < 1 || v > 2) throw std::invalid_argument("flat_jpeg");
  Bytes out{0xFF, 0xD8};
  auto add = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  Bytes dqt{0x00};
  dqt.insert(dqt.end(), 64, 1);
  add(jpeg_segment(0xDB, dqt));
  const auto hv = static_cast<std::uint8_t>(h << 4 | v);
  add(jpeg_segment(progressive ? 0xC2 : 0xC0,
                   {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                    static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 3, 1, hv, 0, 2, 0x11,
                    0, 3, 0x11, 0}));
  // One code of one bit: "0" is DC category 0 (and, baseline, AC end of
  // block).
  Bytes table{0x00, 1};
  table.insert(table.end(), 15, 0);
  table.push_back(0x00);
  add(jpeg_segment(0xC4, table));
  if (!progressive) {
    // The same code again as AC table 0. A progressive file has only the DC scan and needs no AC
    // table.
    table[0] = 0x10;
    add(jpeg_segment(0xC4, table));
  }
  add(jpeg_segment(0xDA, {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, static_cast<std::uint8_t>(progressive ? 0 : 63), 0}));
  // Partly covered MCUs count in full: 100 × 50 pixels with h 2 and v 1 give 7 × 7 = 49. At 4
  // blocks each that is 392 bits for baseline (49 bytes) and 196 for progressive (24 bytes and 4
  // bits).
  const std::uint64_t mcus = static_cast<std::uint64_t>((width + 8 * h - 1) / (8 * h)) * ((height + 8 * v - 1) / (8 * v));
  const std::uint64_t bits = mcus * static_cast<std::uint64_t>(h * v + 2) * (progressive ? 1 : 2);
  out.insert(out.end(), static_cast<std::size_t>(bits / 8), 0x00);
  // With 4 bits left over the byte is 0x0F. At least one leading bit is 0, so it is never 0xFF,
  // which would need a stuffed zero byte after it.
  if (bits % 8) out.push_back(static_cast<std::uint8_t>((1u << (8 - bits % 8)) - 1));  // padded with ones
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace pixelfund::tools
