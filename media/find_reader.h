// Reading the bytes of a find, whichever scan found it: the one reader of
// the recovery, the preview and the capture date. A deep-scan find is read
// from the scanned medium at its offset; a filesystem find by the runs of
// blocks its filesystem gives it (media/fs_content.h), from the medium
// under its filesystem, or from the bytes kept in its metadata record, or,
// where it has no runs of its own, through the filesystem library. Every
// read goes through the salvaging reader (media/salvage.h): what can be read
// comes back at its place, what cannot is zero-filled and listed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "media/found_item.h"
#include "media/reader.h"
#include "media/salvage.h"

namespace pixelfund {

// Where the bytes of finds come from.
struct FindSource {
  // The scanned medium: deep-scan finds are read from it at their offset.
  MediumReader* medium = nullptr;
  // Taken around each read of a filesystem find (one call of read_find):
  // outside the scan, the reader and the library under a filesystem serve
  // one thread at a time. Null: no lock (the scan's own thread).
  std::mutex* fs_lock = nullptr;
};

// One stretch of a find's bytes as it lies.
struct FindPiece {
  enum class Kind : std::uint8_t {
    medium,   // `len` bytes at `medium_off` of `medium`
    zeros,    // a hole of the file
    bytes,    // `len` bytes at `bytes` (resident data)
    library,  // through the filesystem library
  };
  Kind kind = Kind::medium;
  std::int64_t at = 0;  // offset within the find
  std::int64_t len = 0;
  MediumReader* medium = nullptr;
  std::int64_t medium_off = 0;
  const std::uint8_t* bytes = nullptr;
};

// The pieces of [off, off + n) of the find, cut at its size, in order and
// without gaps; they end early where its content is not mapped that far.
// `medium` serves deep-scan finds (std::logic_error without it).
std::vector<FindPiece> find_pieces(const FoundItem& item, std::int64_t off, std::int64_t n,
                                   MediumReader* medium);

// [off, off + n) of the find (cut at its size), read into `buf`: every byte
// that reads at its place, zeros where the medium could not be read, listed
// in `bad` (offsets within the find, ascending). Runs of a filesystem find
// that lie behind the end of a cut-short medium count as unreadable. `data`
// is shorter than asked only where a deep-scan find runs past the end of the
// medium, where the library's read of a file ends, where a filesystem find's
// content is not mapped, or at a stop (`stopped`; `stop` may be empty).
// The view is valid until `buf` is used again. MediumGone and errors other
// than OsError leave (std::invalid_argument for a filesystem find without
// its volume).
SalvagedView read_find(const FoundItem& item, std::int64_t off, std::int64_t n, ReadBuffer& buf,
                       const FindSource& src, const std::function<bool()>& stop = {});

// Unreadable ranges shifted by `shift` (subtracted) and appended to `out`,
// adjacent ones merged.
void add_unreadable(std::vector<UnreadableRange>& out, const std::vector<UnreadableRange>& got,
                    std::int64_t shift = 0);

}  // namespace pixelfund
