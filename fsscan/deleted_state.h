// Deleted state of deep-scan finds: the allocation map of the existing files
// of the medium's filesystems, the mounted volumes of the scanned disk, the
// fingerprint index of their pictures and the checker built from them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fsscan/walk.h"
#include "media/found_item.h"
#include "media/reader.h"
#include "system/disks.h"

namespace pixelfund {

class DiskTool;

// True once the scan is to end (the stop event is set); empty: never.
using StopFn = std::function<bool()>;
// Receives one status-line text; empty: texts are dropped.
using StatusFn = std::function<void(const std::string&)>;

using ByteRange = std::pair<std::int64_t, std::int64_t>;  // [start, end)

// Which bytes of the medium belong to existing files. Built once, never
// changed: occupied ranges sorted, disjoint and never touching; unknown
// ranges kept as given.
class AllocationMap {
 public:
  explicit AllocationMap(std::vector<ByteRange> ranges,
                         std::vector<ByteRange> unknown = {});

  // true: no existing file holds byte `off`; false: one does; none: `off`
  // lies in an unknown range.
  std::optional<bool> is_deleted(std::int64_t off) const;

  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> ends;
  std::vector<ByteRange> unknown;
  // Folders the builder could not read (their area is among `unknown`).
  std::int64_t unreadable_folders = 0;
  // Filesystems with sectors of their allocation tables (FAT, allocation
  // bitmap) that could not be read from any copy: the clusters they decide
  // are among `unknown`.
  std::int64_t unreadable_allocation = 0;
};

// True for the names of trash folders (.Trashes, .Trash, $RECYCLE.BIN,
// RECYCLER, RECYCLED, .Trash-*), in any letter case.
bool _is_trash_dir(std::string_view name);

// The allocation map of every filesystem of the source that The Sleuth Kit
// can open, partitions it cannot open as unknown ranges; none without the
// library, when the source cannot be opened, no filesystem opens or `stop`
// was set during the walk.
// A filesystem whose root folder cannot be read adds its area to the
// unknown ranges; one with folders that cannot be read (or only in part)
// adds what it holds allocated that no walked file claims (the files of
// those folders), or its whole area where the allocation cannot be told.
// `counts`, when given, is added the walk's cost. `medium`: the state the
// walk's reader shares with the other readers of the scan (null: its own).
std::optional<AllocationMap> build_allocation_map(const std::string& dev_path,
                                                  const StopFn& stop,
                                                  const StatusFn& status = {},
                                                  WalkCounts* counts = nullptr,
                                                  std::shared_ptr<MediumState> medium = nullptr);
// The same over a reader already open (tests, in-memory media).
std::optional<AllocationMap> build_allocation_map(std::shared_ptr<MediumReader> reader,
                                                  const StopFn& stop,
                                                  const StatusFn& status = {},
                                                  WalkCounts* counts = nullptr);

// Whole-disk base names of the physical stores of an APFS volume; empty on
// any failure.
std::set<std::string> _apfs_physical_bases(const std::string& dev);
std::set<std::string> _apfs_physical_bases(const std::string& dev, DiskTool& tool);

// Mount points, in mount-table order, of the volumes on the disk of the
// device source `src`; empty for sources outside /dev/.
std::vector<std::string> mountpoints_for(const std::string& src);
std::vector<std::string> mountpoints_for(const std::string& src,
                                         const MountTable& table, DiskTool& tool);

// SHA-1 fingerprints of the first PREFIX bytes of every picture file on the
// given mount points (trash folders and other devices left out).
class MountedIndex {
 public:
  static constexpr std::int64_t PREFIX = 65536;

  explicit MountedIndex(const std::vector<std::string>& mountpoints,
                        const StopFn& stop = {}, const StatusFn& status = {});

  // True when lstat(path) works and gives device `dev`.
  static bool _same_dev(const std::string& path, dev_t dev);

  // True unless the first min(PREFIX, size) bytes at `off` have the
  // fingerprint of a mounted picture. Read errors of `reader` pass through.
  bool is_deleted(MediumReader& reader, std::int64_t off, std::int64_t size) const;

  std::set<std::string, std::less<>> heads;  // 20-byte raw digests
};

// 20-byte SHA-1 digest of `data`.
std::string sha1_digest(ByteView data);

// The checker of one deep scan: true, false or none for a find (reads its
// offset and size only). Read errors of the reader pass through.
using DeletedCheck = std::function<std::optional<bool>(const FoundItem&)>;

struct CheckerResult {
  DeletedCheck check;
  std::optional<std::string> method;  // German method text, or none
};

// The method text for a map (or none) and whether an index exists.
std::optional<std::string> _method_description(const AllocationMap* amap,
                                               bool have_index);

// Builds the checker for a deep scan of `src` over the scan's `reader`,
// which must outlive the returned checker.
CheckerResult make_deleted_checker(const std::string& src, MediumReader& reader,
                                   const StopFn& stop, const StatusFn& status = {});

// The same with the map builder and the mount-point look-up given.
using MapBuilder = std::function<std::optional<AllocationMap>(
    const std::string&, const StopFn&, const StatusFn&)>;
using MountpointsFn = std::function<std::vector<std::string>(const std::string&)>;
CheckerResult make_deleted_checker(const std::string& src, MediumReader& reader,
                                   const StopFn& stop, const StatusFn& status,
                                   const MapBuilder& build_map,
                                   const MountpointsFn& mountpoints);

}  // namespace pixelfund
