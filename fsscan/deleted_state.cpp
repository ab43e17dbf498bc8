/*
 * Decides whether a found item still belongs to an existing file or is deleted. The checker
 * factory first asks for an allocation map of the source; only if there is none, or parts of it
 * are unknown, does it look up where the source is mounted and walk those folders, hashing the
 * heads of picture files. The returned check holds both results as const shared data: the map
 * answers by offset, and where it cannot, the index answers by content. With neither, the answer
 * stays empty.
 */
#include "fsscan/deleted_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "fsscan/sleuthkit.h"
#include "media/tables.h"
#include "system/disk_tool.h"

namespace pixelfund {

// ---------------------------------------------------------------- map

AllocationMap::AllocationMap(std::vector<ByteRange> ranges, std::vector<ByteRange> unknown_)
    : unknown(std::move(unknown_)) {
  // Sorting by start lets one pass merge overlapping and touching ranges. The ranges {0,10},
  // {10,20}, {15,18} become the single range 0 to 20; max keeps the 20 when the shorter third
  // range is folded in. Afterwards starts and ends run in parallel, sorted and disjoint, which the
  // binary search in is_deleted depends on.
  std::sort(ranges.begin(), ranges.end());
  for (const auto& [s, e] : ranges) {
    if (!ends.empty() && s <= ends.back()) {
      ends.back() = std::max(ends.back(), e);
    } else {
      starts.push_back(s);
      ends.push_back(e);
    }
  }
}

// Unknown ranges are tested first, so an offset inside one gets no answer even if an allocated
// range covers it too. Ends are exclusive throughout.
std::optional<bool> AllocationMap::is_deleted(std::int64_t off) const {
  for (const auto& [s, e] : unknown) {
    if (s <= off && off < e) return std::nullopt;
  }
  // upper_bound finds the first range starting after off, so the one before it is the only
  // candidate. With ranges 100 to 200 and 300 to 400, offset 200 selects the first range, fails
  // 200 < 200 and counts as deleted; offset 50 has no range before it and is deleted as well.
  auto it = std::upper_bound(starts.begin(), starts.end(), off);
  if (it == starts.begin()) return true;
  auto i = static_cast<std::size_t>(it - starts.begin()) - 1;
  return !(off < ends[i]);
}

bool _is_trash_dir(std::string_view name) {
  // Every trash name is ASCII, and no other character lower-cases to ASCII
  // letters of these names, so an ASCII lower-casing decides the same.
  std::string low(name);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The last test is a prefix match because such folder names carry a suffix, as in ".Trash-1000".
  return low == ".trashes" || low == ".trash" || low == "$recycle.bin" ||
         low == "recycler" || low == "recycled" || low.starts_with(".trash-");
}

#if !PIXELFUND_HAVE_TSK
std::optional<AllocationMap> build_allocation_map(const std::string&, const StopFn&,
                                                  const StatusFn&, WalkCounts*, std::shared_ptr<MediumState>) {
  return std::nullopt;  // no Sleuth Kit in this build: no map
}
std::optional<AllocationMap> build_allocation_map(std::shared_ptr<MediumReader>, const StopFn&,
                                                  const StatusFn&, WalkCounts*) {
  return std::nullopt;
}
#endif

// ---------------------------------------------------------------- mounts

std::set<std::string> _apfs_physical_bases(const std::string& dev, DiskTool& tool) {
  // A failing disk tool is treated like a device without physical stores, so one bad lookup does
  // not end the search through the remaining mounts.
  try {
    std::string ident = dev;
    if (ident.starts_with("/dev/")) ident = ident.substr(5);
    std::optional<DiskRecord> record = tool.describe_disk(ident);
    if (!record || !record->physical_stores) return {};
    // Only the store's own name counts (an entry without one gives the
    // empty base, which is no device's).
    std::set<std::string> out;
    for (const PhysicalStore& store : *record->physical_stores) out.insert(disk_base(store.store));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::set<std::string> _apfs_physical_bases(const std::string& dev) {
  auto tool = make_disk_tool();
  return _apfs_physical_bases(dev, *tool);
}

// Matches by base disk, so a source that is a partition also yields the mounts of its sibling
// partitions. A source outside /dev/, such as an image file, yields none, and then no index is
// built.
std::vector<std::string> mountpoints_for(const std::string& src, const MountTable& table,
                                         DiskTool& tool) {
  std::vector<std::string> out;
  if (!src.starts_with("/dev/")) return out;
  const std::string base = disk_base(src);
  for (const auto& [dev, entry] : table) {
    if (!dev.starts_with("/dev/")) continue;
    if (disk_base(dev) == base) {
      out.push_back(entry.mount_point);
    } else if (entry.fs_type == "apfs" && _apfs_physical_bases(dev, tool).contains(base)) {
      out.push_back(entry.mount_point);
    }
  }
  return out;
}

std::vector<std::string> mountpoints_for(const std::string& src) {
  // Tested here as well, so that no disk tool is created and no mount table read for a source that
  // cannot match.
  if (!src.starts_with("/dev/")) return {};
  auto tool = make_disk_tool();
  return mountpoints_for(src, mount_info(), *tool);
}

// ---------------------------------------------------------------- index

std::string sha1_digest(ByteView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 nicht verfügbar");
  }
  // The result is the raw 20 digest bytes, not hex text, and may contain zero bytes; the explicit
  // length keeps them.
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool MountedIndex::_same_dev(const std::string& path, dev_t dev) {
  struct stat st {};
  // lstat judges a link by the device it lies on, not by its target. A path that cannot be
  // examined counts as another device and is therefore not entered.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_dev == dev;
}

namespace {

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  // The result has no dot: "IMG.JPG" gives "jpg" and "a." gives an empty string. A name without a
  // dot is returned whole, in lower case.
  std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The first `limit` bytes of a regular file (links followed), or none when
// it cannot be opened or read or is no regular file. Only a regular file is
// opened (opening a device can have effects of its own, opening a named pipe
// can wait); without blocking and checked again once open, in case the name
// was given to something else in between.
std::optional<Bytes> read_head(const std::string& path, std::size_t limit) {
  struct stat pst {};
  if (::stat(path.c_str(), &pst) != 0 || !S_ISREG(pst.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Bytes buf(limit);
  std::size_t got = 0;
  // One read may deliver fewer bytes than asked for, so the loop goes on until the limit or the
  // end of the file. An interrupted call is repeated; another error discards what was read.
  while (got < limit) {
    ssize_t n = ::read(fd, buf.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cut to the bytes really read, otherwise the zero padding of a short file would enter its
  // digest and no item could match it.
  buf.resize(got);
  return buf;
}

struct Listing {
  std::vector<std::string> dirs;   // folders and links to folders
  std::vector<std::string> other;  // everything else
};

// Lists one folder; none when it cannot be opened or read.
std::optional<Listing> list_folder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  Listing out;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call. An error midway drops the whole listing, including the
    // names already collected.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        ::closedir(d);
        return std::nullopt;
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::stat(join_path(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    (is_dir ? out.dirs : out.other).push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

}  // namespace

MountedIndex::MountedIndex(const std::vector<std::string>& mountpoints, const StopFn& stop,
                           const StatusFn& status) {
  std::int64_t count = 0;
  for (const auto& mp : mountpoints) {
    struct stat mst {};
    if (::stat(mp.c_str(), &mst) != 0) continue;
    // Keeps the walk on this file system: subfolders on which something else is mounted have a
    // different device number and are left out.
    const dev_t dev = mst.st_dev;
    // Folders already walked (a bind mount can show a folder inside itself).
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<std::string> pending{mp};
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      // A stop request ends the walk over the remaining mount points too; the heads collected so
      // far stay in the index.
      if (stop && stop()) return;
      // The mount point itself may be reached through a link; folders below
      // it are entered only as real folders (links were left out).
      struct stat dst {};
      int rc = dir == mp ? ::stat(dir.c_str(), &dst) : ::lstat(dir.c_str(), &dst);
      if (rc != 0 || !S_ISDIR(dst.st_mode)) continue;
      if (!visited.insert({dst.st_dev, dst.st_ino}).second) continue;
      auto listing = list_folder(dir);
      if (!listing) continue;
      std::vector<std::string> keep;
      for (const auto& sub : listing->dirs) {
        std::string path = join_path(dir, sub);
        // Trash folders are skipped so that pictures lying in them do not count as existing files.
        if (_is_trash_dir(sub) || !_same_dev(path, dev)) continue;
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) continue;
        keep.push_back(std::move(path));
      }
      for (const auto& name : listing->other) {
        // Names beginning with "._" are macOS companion files: they repeat the picture's extension
        // but hold metadata, not the image.
        if (name.starts_with("._")) continue;
        std::string ext = extension_of(name);
        if (!PHOTO_EXTS.contains(ext) && !RAW_EXTS.contains(ext)) continue;
        auto head = read_head(join_path(dir, name), static_cast<std::size_t>(PREFIX));
        if (!head) continue;
        // An empty file adds no digest, matching is_deleted, which answers before any lookup when
        // it has no bytes. It still counts toward the progress number.
        if (!head->empty()) heads.insert(sha1_digest(*head));
        ++count;
        if (count % 200 == 0 && status) {
          status("Vorhandene Bilder erfassen … " + std::to_string(count));
        }
      }
      // Entered depth-first in listing order: the first-listed comes next.
      for (auto it = keep.rbegin(); it != keep.rend(); ++it) pending.push_back(std::move(*it));
    }
  }
}

// Hashes at most PREFIX bytes at the item's offset, the same span the constructor hashed per file.
// Files longer than that are told apart by their heads alone; a shorter file was hashed whole, so
// an item matches it only if the bytes read have the same length. A negative size is clamped to
// zero.
bool MountedIndex::is_deleted(MediumReader& reader, std::int64_t off, std::int64_t size) const {
  Bytes head = reader.pread(off, std::clamp<std::int64_t>(size, 0, PREFIX));
  if (head.empty()) return true;
  return !heads.contains(sha1_digest(head));
}

// ---------------------------------------------------------------- checker

std::optional<std::string> _method_description(const AllocationMap* amap, bool have_index) {
  if (amap && amap->unknown.empty()) return "über die Belegung des Dateisystems";
  if (amap && have_index) return "über das Dateisystem und den Vergleich mit gemounteten Dateien";
  if (!amap && have_index) return "über den Vergleich mit den Dateien des gemounteten Laufwerks";
  if (amap && amap->unreadable_folders > 0) return "teilweise (einige Ordner sind nicht lesbar)";
  if (amap && amap->unreadable_allocation > 0) return "teilweise (die Belegungstabelle ist nicht überall lesbar)";
  if (amap) return "teilweise (ein Bereich hat ein nicht lesbares Dateisystem, z. B. APFS)";
  return std::nullopt;
}

CheckerResult make_deleted_checker(const std::string& src, MediumReader& reader,
                                   const StopFn& stop, const StatusFn& status,
                                   const MapBuilder& build_map,
                                   const MountpointsFn& mountpoints) {
  if (status) status("Ermittle, welche Bereiche noch zu vorhandenen Dateien gehören …");
  std::shared_ptr<const AllocationMap> amap;
  if (auto m = build_map(src, stop, status)) {
    amap = std::make_shared<const AllocationMap>(std::move(*m));
  }
  std::shared_ptr<const MountedIndex> index;
  // Walking the mounted folders opens every picture there, so it is done only when the map leaves
  // something undecided.
  if (!amap || !amap->unknown.empty()) {
    auto mps = mountpoints(src);
    if (!mps.empty()) index = std::make_shared<const MountedIndex>(mps, stop, status);
  }
  CheckerResult res;
  res.method = _method_description(amap.get(), index != nullptr);
  MediumReader* rd = &reader;
  // The shared pointers are captured by value and keep map and index alive in every copy of the
  // check. The reader is held as a plain pointer, so it must outlive the check.
  res.check = [amap, index, rd](const FoundItem& item) -> std::optional<bool> {
    if (amap) {
      // The condition tests whether an answer exists, not what it is: a definite false is returned
      // here as well, and only an empty result goes on to the index.
      if (auto r = amap->is_deleted(item.offset)) return r;
    }
    if (index) return index->is_deleted(*rd, item.offset, item.size);
    return std::nullopt;
  };
  return res;
}

CheckerResult make_deleted_checker(const std::string& src, MediumReader& reader,
                                   const StopFn& stop, const StatusFn& status) {
  // The walk reads the medium with the state of the scan's readers: a
  // sector it finds unreadable is not asked again by the scan.
  return make_deleted_checker(
      src, reader, stop, status,
      [medium = reader.medium_state()](const std::string& s, const StopFn& st, const StatusFn& su) {
        return build_allocation_map(s, st, su, nullptr, medium);
      },
      [](const std::string& s) { return mountpoints_for(s); });
}

}  // namespace pixelfund
