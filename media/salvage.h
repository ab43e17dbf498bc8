// Reading a stretch of a medium that may hold unreadable sectors: what can
// be read comes back at its place, what cannot is zero-filled and listed.
// Used wherever bytes are kept rather than judged (saving a find); the
// parsers and the scan ask whole ranges and take an error as "not here".
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "media/reader.h"

namespace pixelfund {

// A stretch [start, end) of the medium (or of a file on it) that could not be
// read, with the error its read gave.
struct UnreadableRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  int err = 0;
  bool operator==(const UnreadableRange&) const = default;
};

// The smallest unit a medium is read in when a read fails.
inline constexpr std::int64_t SALVAGE_SECTOR = 512;

// The bytes of a salvaging read: `data` holds every byte from the start of
// the read on, zeros where `bad` says the medium could not be read (ranges
// ascending, adjacent ones merged). `data` ends early at the end of the
// medium, or where a stop came (`stopped`): the bytes behind were not read.
struct SalvagedView {
  ByteView data;
  std::vector<UnreadableRange> bad;
  bool stopped = false;
};
struct SalvagedBytes {
  Bytes data;
  std::vector<UnreadableRange> bad;
  bool stopped = false;
};

// Reads [off, off + n) of `reader` (cut at its end) into `buf`. A read that
// fails with OsError is made again in smaller parts, never smaller than
// `sector` bytes and on multiples of it; each part that still fails is
// zero-filled and listed. `stop` (may be empty) is asked before each part.
// Errors other than OsError leave.
SalvagedView pread_salvaged(MediumReader& reader, std::int64_t off, std::int64_t n,
                            ReadBuffer& buf, std::int64_t sector = SALVAGE_SECTOR,
                            const std::function<bool()>& stop = {});

// The same over any positional read (a file on a filesystem of the medium):
// `read(o, k)` gives at most k bytes from o on (fewer only at the end) or
// raises OsError. Offsets in the result are those of `read`.
SalvagedBytes read_salvaged(const std::function<Bytes(std::int64_t, std::int64_t)>& read,
                            std::int64_t off, std::int64_t n,
                            std::int64_t sector = SALVAGE_SECTOR,
                            const std::function<bool()>& stop = {});

}  // namespace pixelfund
