// Where the content of a filesystem find lies, as the filesystem scan mapped
// it while it walked: the runs of blocks on the medium (or the bytes kept in
// the file's metadata record), so that the find is read again through the
// program's own reader without the filesystem library, and without holding
// any of the library's objects per find. Plain data: the readers of finds
// (media/find_reader.h) need nothing of the filesystem scan.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/reader.h"

namespace pixelfund {

// `len` bytes of the content that lie at byte `start` of the medium, or,
// with start HOLE_RUN, a hole of the file that reads as zeros. Runs follow
// each other in the order of the content.
struct ContentRun {
  static constexpr std::int64_t HOLE_RUN = -1;
  std::int64_t start = 0;
  std::int64_t len = 0;
  bool operator==(const ContentRun&) const = default;
};

enum class ContentKind : std::uint8_t {
  none,      // nothing to read (no metadata, or the content is not mapped)
  runs,      // the runs, read from the medium
  resident,  // the bytes kept in the metadata record (NTFS resident data)
  library,   // only through the filesystem library (compressed or encrypted
             // data, holes the library fills, runs the scan could not map)
};

// What the finds of one filesystem share: the medium they lie on and the way
// back to the library for content without runs of its own. Made by the
// filesystem scan; it keeps the library's image and filesystem open for as
// long as a find holds it.
class FsVolume {
 public:
  virtual ~FsVolume() = default;
  // The reader of the medium the runs address (null when the library reads
  // the medium by itself).
  virtual MediumReader* medium() const = 0;
  // Up to n bytes of the content of the file with metadata address `addr`
  // from byte off on, through the library (fewer only at the file's end).
  // Raises OsError where the medium could not give the library a byte of
  // the range (the library would give zeros there).
  virtual Bytes read_file(std::uint64_t addr, std::int64_t off, std::int64_t n) = 0;
};

// The content of one filesystem find.
struct FsContent {
  std::shared_ptr<FsVolume> volume;
  // The file's metadata address in its filesystem (for the library's read).
  std::uint64_t addr = 0;
  ContentKind kind = ContentKind::none;
  // kind runs: the content from its first byte on; their lengths add up to
  // at least the find's size.
  std::vector<ContentRun> runs;
  // kind resident: the content.
  Bytes resident;
};

// The content of a find that has none (a deep-scan find).
inline const FsContent NO_FS_CONTENT{};

}  // namespace pixelfund
