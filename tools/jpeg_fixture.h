// Byte builders for JPEG test files: marker segments, a synthetic JPEG with
// entropy-coded data that looks like real data (stuffed zeros, restart
// markers), an EXIF segment, and a Multi-Picture index with the attached
// pictures behind the first picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/reader.h"

namespace pixelfund::tools {

// A marker with its segment: FF code, big-endian length (2 + payload), payload.
Bytes jpeg_segment(std::uint8_t code, const Bytes& payload);
// A marker without a segment: FF code.
Bytes jpeg_marker(std::uint8_t code);

// Entropy-coded-looking bytes: pseudo-random, every 0xFF followed by a
// stuffed 0x00, a restart marker after every `restart_every` bytes (0: none).
Bytes entropy_bytes(std::size_t n, std::uint64_t seed, std::size_t restart_every = 0);

struct SyntheticJpeg {
  std::size_t entropy_size = 4000;  // bytes of entropy-coded data per scan
  int scans = 1;                    // more than one: a progressive layout
  bool progressive = false;         // SOF2 in place of SOF0
  std::size_t restart_every = 0;
  std::uint64_t seed = 1;
};
// SOI APP0 DQT SOFn DHT SOS <data> [DHT SOS <data>]... EOI.
Bytes synthetic_jpeg(const SyntheticJpeg& spec);

// An APP1 EXIF segment holding DateTimeOriginal ("YYYY:MM:DD hh:mm:ss").
Bytes exif_segment(const std::string& datetime, bool little = false);

// Inserts segments behind SOI and any APP0/APP1 segments that follow it.
Bytes insert_segments(const Bytes& jpeg, const Bytes& segments);

// Offset of the first byte behind the leading SOI and APP0/APP1 segments.
std::size_t segment_insert_point(const Bytes& jpeg);

// The data of an APP2 Multi-Picture segment ("MPF\0", MP header, index IFD
// with version, number of images and the entry list, entry table) for
// pictures given as (size, offset from the MP header) pairs.
Bytes mpf_segment_data(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pictures,
                       bool little);

// The primary JPEG with a Multi-Picture index inserted and the attachments
// stored behind it, `gap` bytes apart (gap bytes are zeros): the whole file
// as a camera writes it.
Bytes with_mpf(const Bytes& primary, const std::vector<Bytes>& attachments, bool little,
               std::size_t gap = 0);

}  // namespace pixelfund::tools
