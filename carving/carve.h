// The deep scan: reads the whole medium in chunks, tests the signature table
// at every sector boundary and lets the parser of the matched format measure
// the file. Every accepted find goes to `emit` in ascending offset order.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "carving/parser.h"
#include "carving/signatures.h"
#include "media/found_item.h"
#include "media/reader.h"
#include "media/salvage.h"
#include "media/tables.h"

namespace pixelfund {

// One new find (FoundItem::carved: method, offset, size, name, ext, status,
// and its format: the signature group it was found by).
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
  // In place of emit when set: each find together with a reader that gives
  // its bytes (and any other bytes of the medium, exactly as the medium's
  // reader does) out of what the scan holds in memory where it can, so that
  // reading a find's first bytes costs no second read of the medium. The
  // reader is valid during the call only, on the scanning thread.
  std::function<void(FoundItem, MediumReader& held)> emit_held;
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

// (finds handed to emit, unreadable areas passed over, whether the medium
// stopped answering). A chunk whose read fails is searched to the sector
// (media/salvage.h); the unreadable areas are counted as merged ranges. When
// the medium stops answering (MediumGone), the scan ends there.
struct CarveResult {
  std::int64_t found = 0;
  std::int64_t read_errors = 0;
  bool medium_gone = false;
  bool operator==(const CarveResult&) const = default;
};

// The open-ended find (status "open") that waits for its end: it ends at
// the next parser result, OPEN_CAP after its start or where the scan ends,
// never before min_end and never past the medium.
struct PendingFind {
  std::int64_t start = 0;
  std::int64_t min_end = 0;
  std::string ext;
  SigGroup group = SigGroup::jpg;
};

// The read-ahead (the next chunk is read on a second thread while the
// current one is examined) is used for chunks from this size on: for every
// chunk where the reader's reads wait for the device
// (MediumReader::reads_wait_for_device), else only behind a chunk that ended
// inside a find; smaller chunks cost more in thread hand-overs than the
// overlap saves.
inline constexpr std::int64_t CARVE_READ_AHEAD_MIN = 64 * 1024;
// Larger chunks are read in turn (the read-ahead holds three buffers of a
// chunk).
inline constexpr std::int64_t CARVE_READ_AHEAD_MAX = 256 * MB;

// Replaceable pieces for tests: the parser table, the clock behind the
// progress throttle (seconds), the smallest chunk that is read ahead
// whatever the reader (INT64_MAX: every chunk is read in turn), and whether
// it is read ahead only behind a chunk that ended inside a find.
struct CarveHooks {
  std::function<ParseResult(SigGroup, MediumReader&, std::int64_t off,
                            std::int64_t avail)>
      parse;
  std::function<double()> clock;
  std::int64_t read_ahead_min = CARVE_READ_AHEAD_MIN;
  bool read_ahead_behind_finds_only = false;
};

// Calls a parser under the engine's error rule: ParseError, OsError,
// std::out_of_range and std::overflow_error count as no file at `off`; any
// other exception leaves.
ParseResult parse_candidate(Parser p, MediumReader& r, std::int64_t off,
                            std::int64_t avail);

// Runs the deep scan. Each chunk is read salvaging (carving/chunk_source.h):
// its unreadable sectors are found to the sector and passed over, the rest is
// examined; a parser's ParseError, OsError, std::out_of_range or
// std::overflow_error counts as no file at that candidate; any other
// exception leaves carve at once (no further emit or progress call). A find
// whose bytes hold an unreadable sector is reported "partial": on a medium
// that has shown unreadable sectors, the bytes of every "ok" find that the
// scan has not read are read before it is reported.
//
// While a chunk is examined, the next one is read ahead on a second thread
// (see CARVE_READ_AHEAD_MIN); the finds, their sizes, the progress calls and
// the stop test are those of reading chunk after chunk. The read-ahead only
// makes direct reads (salvage_view) of `reader`. The parsers' reads and, where
// the reader does not allow direct reads on two threads
// (direct_reads_concurrent), the read-ahead's reads are made under one lock,
// so such a reader is never entered by two threads through carve; and emit
// and progress, which may read through `reader` themselves, then run only
// while no read-ahead read is under way. RawReader allows them: its direct
// reads are positional reads of one descriptor, and the read-ahead never
// touches its page cache. The read-ahead ends with carve, also after an
// exception; a stop that comes while the scan waits for it ends the scan at
// once: the final calls come at once where the reader allows direct reads on
// two threads (else after the read under way), and carve returns when that
// read has returned.
CarveResult carve(MediumReader& reader, const CarveOptions& opts = {},
                  const CarveHooks* hooks = nullptr);

}  // namespace pixelfund
