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

// One new find (FoundItem::carved: method, offset, size, name, ext, status).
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

// The reader the parsers get during a scan: reads that fall inside the chunk
// the engine has just read, or inside the read-ahead behind it, are served
// from them; everything else goes to the medium's reader (under inner_lock,
// when given). It gives the bytes the medium's reader gives, up to the first
// unreadable one: a read that runs into an unreadable range ends before it
// (a short read, as at the end of the medium, so that a picture that ends
// before the range is measured whole); a read that starts in one fails with
// OsError.
class ChunkReader final : public MediumReader {
 public:
  explicit ChunkReader(MediumReader& inner, std::mutex* inner_lock = nullptr)
      : inner_(inner), lock_(inner_lock), size_(inner.size()) {}
  // The chunk the engine holds: its absolute start, its bytes (those of the
  // unreadable ranges are not used), its unreadable ranges, and the bytes
  // behind `data` where the chunk came in two parts. The views stay valid
  // until the next set_chunk / clear_chunk.
  void set_chunk(std::int64_t start, ByteView data,
                 std::vector<UnreadableRange> unreadable = {}, ByteView more = {}) {
    start_ = start;
    data_ = data;
    more_ = data.empty() ? ByteView{} : more;
    holes_ = std::move(unreadable);
  }
  // The read-ahead behind the chunk: the range [start, start + n) asked of
  // the medium, and a function that waits for its read and gives its bytes
  // with their unreadable ranges (fewer bytes where the read ended early;
  // null where it failed: the medium's reader serves what it does not give).
  void set_ahead(std::int64_t start, std::int64_t n, std::function<const SalvagedView*()> wait) {
    ahead_start_ = start;
    ahead_n_ = n;
    ahead_wait_ = std::move(wait);
    ahead_served_ = start;
  }
  // The end of the bytes served from the read-ahead so far (its start when
  // none were).
  std::int64_t ahead_served_end() const { return ahead_served_; }
  void clear_chunk() {
    data_ = {};
    more_ = {};
    holes_.clear();
    ahead_n_ = 0;
    ahead_wait_ = nullptr;
  }
  // True once a read of this reader ran into an unreadable byte.
  bool met_unreadable() const { return met_unreadable_; }
  // Unreadable ranges its reads met, latest last (at most MET_KEPT).
  static constexpr std::size_t MET_KEPT = 64;

  std::int64_t size() const override { return size_; }
  Bytes read(std::int64_t off, std::int64_t n) override;
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override;
  // The held chunk's unreadable ranges, those the medium's reader knows and
  // those its own reads met.
  std::vector<UnreadableRange> known_unreadable(std::int64_t off, std::int64_t n) const override;

 private:
  std::int64_t end() const { return start_ + static_cast<std::int64_t>(data_.size()); }
  // The first byte after `off` that the chunk or the read-ahead holds (or
  // INT64_MAX): a read from the medium ends there.
  std::int64_t next_held(std::int64_t off) const;
  // The bytes from off on (at most n) that the chunk or the read-ahead
  // holds, up to the first unreadable one (`stopped` then true); empty when
  // neither holds the byte at off.
  ByteView held(std::int64_t off, std::int64_t n, bool& stopped, int& err);
  // From the medium's reader: the bytes up to the first unreadable one;
  // OsError when the byte at off is unreadable.
  ByteView from_medium(std::int64_t off, std::int64_t n, ReadBuffer& buf);
  MediumReader& inner_;
  std::mutex* lock_;
  std::int64_t size_;
  std::int64_t start_ = 0;
  ByteView data_;
  ByteView more_;
  std::vector<UnreadableRange> holes_;
  std::int64_t ahead_start_ = 0;
  std::int64_t ahead_n_ = 0;
  std::function<const SalvagedView*()> ahead_wait_;
  std::int64_t ahead_served_ = 0;
  void note_met(const UnreadableRange& u);
  bool met_unreadable_ = false;
  std::vector<UnreadableRange> met_;
  ReadBuffer rest_;
};

}  // namespace pixelfund
