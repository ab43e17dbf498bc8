// The deep scan: reads the whole medium in chunks, tests the signature table
// at every sector boundary and lets the parser of the matched format measure
// the file. Every accepted find goes to `emit` in ascending offset order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "carving/parser.h"
#include "carving/signatures.h"
#include "media/found_item.h"
#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// One new find (method, offset, size, ext, status filled in).
using EmitFn = std::function<void(FoundItem)>;
// Bytes reached, medium size, finds reported so far.
using ProgressFn =
    std::function<void(std::int64_t done, std::int64_t total, std::int64_t found)>;
// True once the scan is to end (the stop event is set).
using StopFn = std::function<bool()>;

// The parameters of `carve`, in their order; every one has its default.
// Set the ones wanted and pass the struct:
//   CarveOptions o; o.min_size = ...; o.emit = ...; o.stop = ...;
//   carve(reader, o);
// (Designated initializers that leave members out draw GCC's
// -Wmissing-field-initializers.)
struct CarveOptions {
  // Only without allowed_exts: report finds whose extension is not / is in
  // RAW_EXTS.
  bool want_photo = true;
  bool want_raw = true;
  // Smallest size reported.
  std::int64_t min_size = 0;
  EmitFn emit;          // empty: finds are dropped
  ProgressFn progress;  // empty: no reports
  StopFn stop;          // empty: never stops early
  // Step between candidate positions; a skip ends on a multiple of it.
  std::int64_t sector = 512;
  // Bytes per read of the medium.
  std::int64_t chunk = 8 * MB;
  // The extensions to report; none: want_photo / want_raw decide. Groups
  // sharing no extension with it are parsed only while an open find is
  // pending (so that they end it); their finds are not reported.
  std::optional<ExtSet> allowed_exts;
};

// (finds handed to emit, chunks whose read failed).
struct CarveResult {
  std::int64_t found = 0;
  std::int64_t read_errors = 0;
  bool operator==(const CarveResult&) const = default;
};

// The open-ended find (status "open") that waits for its end: it ends at
// the next parser result, OPEN_CAP after its start or where the scan ends,
// never before min_end and never past the medium.
struct PendingFind {
  std::int64_t start = 0;
  std::int64_t min_end = 0;
  std::string ext;
};

// Replaceable pieces for tests: the parser table and the clock behind the
// progress throttle (seconds).
struct CarveHooks {
  std::function<ParseResult(SigGroup, MediumReader&, std::int64_t off,
                            std::int64_t avail)>
      parse;
  std::function<double()> clock;
};

// Calls a parser under the engine's error rule: ParseError, OsError,
// std::out_of_range and std::overflow_error count as no file at `off`; any
// other exception leaves.
ParseResult parse_candidate(Parser p, MediumReader& r, std::int64_t off,
                            std::int64_t avail);

// Runs the deep scan. OsError of a chunk read is counted and the chunk passed
// over; a parser's ParseError, OsError, std::out_of_range or
// std::overflow_error counts as no file at that candidate; any other
// exception leaves carve at once (no further emit or progress call).
CarveResult carve(MediumReader& reader, const CarveOptions& opts = {},
                  const CarveHooks* hooks = nullptr);

// The reader the parsers get during a scan: reads that fall inside the chunk
// the engine has just read are served from it, everything else goes to the
// medium's reader. It gives exactly the bytes the medium's reader gives.
class ChunkReader final : public MediumReader {
 public:
  explicit ChunkReader(MediumReader& inner) : inner_(inner), size_(inner.size()) {}
  // The chunk the engine holds: its absolute start and its bytes (the view
  // stays valid until the next set_chunk / clear_chunk).
  void set_chunk(std::int64_t start, ByteView data) {
    start_ = start;
    data_ = data;
  }
  void clear_chunk() { data_ = {}; }

  std::int64_t size() const override { return size_; }
  Bytes read(std::int64_t off, std::int64_t n) override;
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override;

 private:
  std::int64_t end() const { return start_ + static_cast<std::int64_t>(data_.size()); }
  MediumReader& inner_;
  std::int64_t size_;
  std::int64_t start_ = 0;
  ByteView data_;
  ReadBuffer rest_;
};

}  // namespace pixelfund
