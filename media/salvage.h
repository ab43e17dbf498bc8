// Reading a stretch of a medium that may hold unreadable sectors: what can
// be read comes back at its place, what cannot is zero-filled and listed.
//
// A failed read is followed by a search for the unreadable sectors in it, to
// the sector: from the readable side inward, one sector at a time through
// the request that failed, as a trimming pass does, never through the inside
// of an unreadable area (its end is found by probes at growing distances and
// a trim back from the first one that reads); behind it in pieces that grow
// to a normal read. Every sector the search finds unreadable goes into the
// medium's map; a range the map holds is never asked of the device again.
// Sectors that a failed read asked once without a search settling them
// (MediumState::asked_once) are asked again only one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "media/bad_areas.h"
#include "media/reader.h"

namespace pixelfund {

// The smallest unit a medium is read in when a read fails (where the device
// does not name a larger one).
inline constexpr std::int64_t SALVAGE_SECTOR = 512;

// The bytes of a salvaging read (SalvagedView is declared with the readers):
// owned bytes of the same form.
struct SalvagedBytes {
  Bytes data;
  std::vector<UnreadableRange> bad;
  bool stopped = false;
};

// Reads [off, off + n) of `reader` (cut at its end) into `buf`. Unreadable
// sectors are zero-filled and listed; readers that keep a map of their
// medium's unreadable ranges (RawReader) ask none of them of the device and
// read the rest around them. `stop` (may be empty) is asked between reads.
// Errors other than OsError leave; MediumGone leaves as well.
SalvagedView pread_salvaged(MediumReader& reader, std::int64_t off, std::int64_t n,
                            ReadBuffer& buf, std::int64_t sector = SALVAGE_SECTOR,
                            const std::function<bool()>& stop = {});

// The same over any positional read (a file on a filesystem of the medium):
// `read(o, k)` gives at most k bytes from o on (fewer only at the end) or
// raises OsError. Offsets in the result are those of `read`. The same
// search as a reader's salvage_view (one core serves both).
SalvagedView read_salvaged_view(const std::function<Bytes(std::int64_t, std::int64_t)>& read,
                                std::int64_t off, std::int64_t n, ReadBuffer& buf,
                                std::int64_t sector = SALVAGE_SECTOR,
                                const std::function<bool()>& stop = {});
SalvagedBytes read_salvaged(const std::function<Bytes(std::int64_t, std::int64_t)>& read,
                            std::int64_t off, std::int64_t n,
                            std::int64_t sector = SALVAGE_SECTOR,
                            const std::function<bool()>& stop = {});

// ------------------------------------------------------------ the search

// What one read of the device gave. `got`: the bytes delivered from the
// start (all that were asked, or fewer: at the end of the data, or where the
// error came). With an error, `delivered` (when `hinted`) names the parts
// behind `got` whose data the device still delivered: a failed direct read
// leaves the parts of its buffer untouched whose requests failed, so the
// search can start where the device failed instead of asking the whole range
// again. Hints only steer the search: delivered parts are read again.
struct DeviceRead {
  std::int64_t got = 0;
  int err = 0;
  // Bytes from the start that the read asked of the device (0: all); a read
  // that ends at its first failing request asked nothing behind it.
  std::int64_t asked = 0;
  bool hinted = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> delivered;  // absolute [start, end)
};

// A medium as the search sees it.
class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual std::int64_t size() const = 0;
  // The unit of the search: every read it makes starts on a multiple of it
  // and ends on one or at the end of the medium.
  virtual std::int64_t sector() const = 0;
  // The largest request the device takes in one, in bytes (0: unknown): a
  // read that ended at a failure failed within this many bytes behind it.
  virtual std::int64_t request() const { return 0; }
  // Reads [off, off + n) into dst; reports an I/O error in the result.
  // Other errors leave.
  virtual DeviceRead read(std::int64_t off, std::int64_t n, std::uint8_t* dst) = 0;
};

// Bytes read sector by sector behind the start of a search where the device
// did not tell its largest request: a failed read that did not say which
// part failed holds its failure within one request of the device, which is
// rarely longer. Behind them (and behind an unreadable area past them) the
// search reads pieces of 1, 2, 4 ... sectors up to this size (or the
// device's largest request), then the rest as one.
inline constexpr std::int64_t SEARCH_TRIM_BYTES = 1024 * 1024;
// Probes for the end of an unreadable area: 1, 4, 16 ... sectors behind its
// first sector, at most this far (also past the range read).
inline constexpr std::int64_t SEARCH_PROBE_REACH = 16 * 1024 * 1024;
// Failed reads in a row after which the medium is asked again for a sector
// that read before; when that fails too, the medium counts as gone.
inline constexpr int SEARCH_GONE_AFTER = 12;

struct SearchOutcome {
  // Bytes of [off, off + n) filled in dst from off on (fewer: the end of the
  // data, or a stop).
  std::int64_t got = 0;
  std::vector<UnreadableRange> bad;  // within [off, off + got), zeros in dst
  bool stopped = false;
};

// Fills dst with [off, off + n) of the device (off a multiple of the sector,
// n cut at the end of the medium). Ranges that `state`'s map already holds
// are not asked; the rest is read, and every failure is searched to the
// sector and added to the map. `first`, when given, is a read of the whole
// range that has just failed (its result steers the search; it is not made
// again). Raises MediumGone when the medium stops answering.
SearchOutcome salvage_into(SectorDevice& dev, MediumState& state, std::int64_t off,
                           std::int64_t n, std::uint8_t* dst, const std::function<bool()>& stop,
                           const DeviceRead* first = nullptr);

}  // namespace pixelfund
