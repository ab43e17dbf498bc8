// Builds test media: a medium of a given size whose filler is zeros or
// pseudo-random bytes, with files of any kind placed at chosen offsets. A
// placed file may be cut short, and a later placement overwrites what an
// earlier one put there (a file overwritten by another file's start).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/reader.h"

namespace pixelfund::tools {

enum class Filler { zeros, random };

struct Placement {
  std::int64_t offset = 0;  // absolute byte offset on the medium
  Bytes data;               // the file's bytes
  // Bytes of data actually written (the file cut short); -1: all of them.
  std::int64_t keep = -1;
  std::string label;        // free text for reports
  std::int64_t written() const {
    const auto n = static_cast<std::int64_t>(data.size());
    return keep < 0 || keep > n ? n : keep;
  }
};

struct MediumSpec {
  std::int64_t size = 0;
  Filler filler = Filler::zeros;
  std::uint64_t seed = 1;
  // Written in this order: a later placement wins where two overlap.
  std::vector<Placement> files;
};

// Offset of sector n.
constexpr std::int64_t sector_offset(std::int64_t n, std::int64_t sector = 512) {
  return n * sector;
}
// The first multiple of `align` at or after off.
constexpr std::int64_t align_up(std::int64_t off, std::int64_t align) {
  return (off + align - 1) / align * align;
}

// The filler byte stream: the same bytes for the same seed and offset, so a
// medium can be built chunk by chunk.
void fill_bytes(Filler filler, std::uint64_t seed, std::int64_t off,
                std::uint8_t* dst, std::size_t n);

// Writes the bytes [off, off + n) of the medium into dst.
void render(const MediumSpec& spec, std::int64_t off, std::uint8_t* dst,
            std::size_t n);

// The whole medium in memory.
Bytes build_medium(const MediumSpec& spec);

// Writes the medium to path (created or replaced). With zero filler only the
// placed bytes are written and the rest stays a hole of the sparse file.
// Raises std::runtime_error on failure or when a placement leaves the medium.
void write_medium(const std::string& path, const MediumSpec& spec);

// Places the files one after another from `start` on, each at the next
// multiple of `align` behind the previous one's written end plus `gap`
// bytes; returns the placements (offsets filled in).
std::vector<Placement> place_in_row(std::vector<Bytes> files, std::int64_t start,
                                    std::int64_t align, std::int64_t gap = 0);

// A reader over a spec without building the medium: reads render the bytes
// asked for. For large media in tests.
class SpecReader final : public MediumReader {
 public:
  explicit SpecReader(MediumSpec spec) : spec_(std::move(spec)) {}
  std::int64_t size() const override { return spec_.size; }
  Bytes read(std::int64_t off, std::int64_t n) override { return pread(off, n); }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override;
  const MediumSpec& spec() const { return spec_; }

 private:
  MediumSpec spec_;
};

}  // namespace pixelfund::tools
