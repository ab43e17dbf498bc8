// The filesystem scan: walks the directory trees of the medium's filesystems
// through The Sleuth Kit and lists picture files (by extension) with their
// names and paths: deleted ones by default, on request also existing ones and
// deleted entries that cannot be restored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "fsscan/sleuthkit.h"
#include "fsscan/walk.h"
#include "media/found_item.h"
#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// The scan could not list anything on the medium (no filesystem the library
// can open).
class FsScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Message of the LibraryMissing error when the build has no Sleuth Kit.
extern const char* const FS_LIBRARY_MISSING_TEXT;
// Message of the FsScanError when no filesystem could be opened.
extern const char* const FS_NONE_FOUND_TEXT;
// Message of the FsScanError when no filesystem could be opened and the
// medium had unreadable sectors where the library looked for one.
extern const char* const FS_UNREADABLE_TEXT;

// Number of examined entries between two progress calls.
inline constexpr std::int64_t FS_PROGRESS_EVERY = 400;
// Deepest directory level that is entered (damaged filesystems).
inline constexpr std::size_t FS_MAX_DEPTH = 256;

// What a filesystem scan met besides its finds.
struct FsScanReport {
  // Folders that could not be read, or only in part; their pictures may be
  // missing from the list.
  std::int64_t unreadable_folders = 0;
  // The medium stopped answering (MediumGone): the walk ended there.
  bool medium_gone = false;
  // Ranges of the medium that the library got as zeros while it read the
  // filesystems' structures (unreadable, with no readable copy), and the
  // bytes read from a copy in place of an unreadable sector.
  std::int64_t zero_filled_ranges = 0;
  std::int64_t bytes_from_copies = 0;
  // FAT family: clusters searched for entries that no folder names any
  // more, because the FAT sector that chains them reached the library as
  // zeros, and those of such sectors left out beyond the search's bound.
  std::int64_t lost_clusters_searched = 0;
  std::int64_t lost_clusters_left = 0;
};

struct FsScanOptions {
  // The extensions to list (lower case, without the dot); none: PHOTO_EXTS
  // and/or RAW_EXTS after want_photo / want_raw. An empty set lists nothing.
  std::optional<ExtSet> allowed_exts;
  // Also list existing (not deleted) picture files (FindStatus::fs_exists).
  bool include_existing = false;
  // Also list deleted entries that cannot be restored (fs_nometa,
  // fs_empty, fs_overwritten).
  bool include_overwritten = false;
  // Called with the number of examined entries after every 400th one.
  std::function<void(std::int64_t)> progress;
  // When given, the walk's cost is added to it.
  WalkCounts* counts = nullptr;
  // When given, filled in when the scan returns normally.
  FsScanReport* report = nullptr;
  // The state the scan's reader of `dev_path` shares with the other readers
  // of the same scan (its map of unreadable ranges); null: one of its own.
  std::shared_ptr<MediumState> medium;
  // FAT family: the most clusters the search for entries behind FAT sectors
  // that reached the library as zeros reads in one scan.
  std::int64_t lost_max_clusters = 4096;
};

using FsEmit = std::function<void(FoundItem)>;
// The stop event's is_set; required.
using FsStop = std::function<bool()>;

// Walks every filesystem on `dev_path` (device or image file) and emits one
// FoundItem per listed find, in walk order. Returns normally after a stop,
// and when the medium stops answering (opts.report says so). The library
// reads the filesystems' structures with unreadable sectors as zeros (after
// their copies), so a folder lists every readable entry; a folder that
// cannot be read completely, the root folder included, is counted
// (opts.report) and the walk goes on. Raises LibraryMissing without The
// Sleuth Kit, OsError when the medium cannot be opened, FsScanError when no
// filesystem opens; errors of emit and progress pass through.
void fs_scan(const std::string& dev_path, bool want_photo, bool want_raw, std::int64_t min_size,
             const FsEmit& emit, const FsStop& stop, const FsScanOptions& opts = {});
// The same over a reader already open (tests, in-memory media).
void fs_scan(std::shared_ptr<MediumReader> reader, bool want_photo, bool want_raw,
             std::int64_t min_size, const FsEmit& emit, const FsStop& stop,
             const FsScanOptions& opts = {});

// Up to `n` bytes of a filesystem find's content from byte `off` on, read
// as every find is read (media/find_reader.h): fewer at the file's end, none
// for off < 0, n <= 0 or off at or past the end. Raises OsError where a byte
// of the range could not be read (also behind the end of a cut-short
// medium); std::invalid_argument for an item without its volume, and
// LibraryMissing in a build without The Sleuth Kit.
Bytes read_fs_find(const FoundItem& item, std::int64_t off, std::int64_t n);

// Name bytes as UTF-8 text, each malformed sequence replaced by U+FFFD.
std::string _decode_name(std::string_view bytes);

}  // namespace pixelfund
