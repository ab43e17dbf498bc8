// The allocation map from the data runs of every existing file of every
// filesystem on the medium that The Sleuth Kit can open.
#include "fsscan/deleted_state.h"
#include "fsscan/fs_scan.h"
#include "fsscan/tsk_image.h"
#include "fsscan/tsk_walk.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "media/errors.h"
#include "media/salvage.h"

namespace pixelfund {

namespace {

// Upper bound of the runs read from one attribute: a damaged run list never
// keeps the walk busy without end.
constexpr std::int64_t MAX_RUNS_PER_ATTR = std::int64_t{1} << 24;

// Appends the byte ranges of the file's non-resident data runs. Stops at a
// library error; what was appended stays.
void collect_runs(TSK_FS_FILE* file, std::int64_t fs_off, std::int64_t bs,
                  std::vector<ByteRange>& ranges) {
  // The run list is a structure: the FAT, the MFT record, the extents.
  StructureReads structure(file->fs_info ? file->fs_info->img_info : nullptr);
  const int skip_flags = TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_FILLER;
  const int nonres = TSK_FS_ATTR_NONRES;
  int count = tsk_fs_file_attr_getsize(file);
  if (count < 0) {
    tsk_error_reset();
    return;
  }
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < count; ++i) {
    const TSK_FS_ATTR* attr = tsk_fs_file_attr_get_idx(file, i);
    if (!attr) {
      tsk_error_reset();
      return;
    }
    if (nonres != 0 && !(attr->flags & nonres)) continue;
    std::int64_t seen = 0;
    for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run && seen < MAX_RUNS_PER_ATTR;
         run = run->next, ++seen) {
      if (run->len == 0 || (run->flags & skip_flags)) continue;
      if (bs <= 0 || run->addr > static_cast<TSK_DADDR_T>(MAX / bs) ||
          run->len > static_cast<TSK_DADDR_T>(MAX / bs)) {
        continue;
      }
      const auto a = static_cast<std::int64_t>(run->addr) * bs;
      const auto l = static_cast<std::int64_t>(run->len) * bs;
      if (a > MAX - fs_off || l > MAX - fs_off - a) continue;
      const std::int64_t s = fs_off + a;
      ranges.emplace_back(s, s + l);
    }
  }
}

// The byte ranges of the allocated content blocks of `fs`, merged; none when
// the library cannot tell them all (an error, or an unreadable sector in its
// allocation tables, except on the FAT family whose layout is known: there
// the clusters of an unreadable FAT or bitmap sector are told apart by the
// caller).
std::optional<std::vector<ByteRange>> allocated_ranges(TSK_FS_INFO* fs, std::int64_t fs_off, bool gaps_told) {
  struct Walk {
    std::int64_t fs_off;
    std::int64_t bs;
    std::vector<ByteRange> out;
  } w{fs_off, static_cast<std::int64_t>(fs->block_size), {}};
  if (w.bs <= 0) return std::nullopt;
  auto cb = [](const TSK_FS_BLOCK* b, void* ptr) -> TSK_WALK_RET_ENUM {
    auto* w = static_cast<Walk*>(ptr);
    const std::int64_t s = w->fs_off + static_cast<std::int64_t>(b->addr) * w->bs;
    if (!w->out.empty() && w->out.back().second == s)
      w->out.back().second = s + w->bs;
    else
      w->out.emplace_back(s, s + w->bs);
    return TSK_WALK_CONT;
  };
  tsk_error_reset();
  StructureReads structure(fs->img_info);
  ImgReadWatch watch(fs->img_info);
  const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(
      TSK_FS_BLOCK_WALK_FLAG_ALLOC | TSK_FS_BLOCK_WALK_FLAG_CONT | TSK_FS_BLOCK_WALK_FLAG_AONLY);
  if (tsk_fs_block_walk(fs, fs->first_block, fs->last_block_act, flags, cb, &w) != 0 ||
      watch.ran_past_end() || (watch.met_unreadable() && !gaps_told)) {
    tsk_error_reset();
    return std::nullopt;
  }
  return std::move(w.out);
}

// The parts of `all` (merged, ascending) that no range of `taken` covers.
std::vector<ByteRange> not_covered(const std::vector<ByteRange>& all, std::vector<ByteRange> taken) {
  std::sort(taken.begin(), taken.end());
  std::vector<ByteRange> out;
  std::size_t k = 0;
  for (auto [s, e] : all) {
    std::int64_t at = s;
    while (k < taken.size() && taken[k].second <= at) ++k;
    for (std::size_t j = k; j < taken.size() && taken[j].first < e && at < e; ++j) {
      if (taken[j].first > at) out.emplace_back(at, taken[j].first);
      at = std::max(at, taken[j].second);
    }
    if (at < e) out.emplace_back(at, e);
  }
  return out;
}

// Sorted and merged.
std::vector<ByteRange> merged(std::vector<ByteRange> r) {
  std::sort(r.begin(), r.end());
  std::vector<ByteRange> out;
  for (const auto& x : r) {
    if (x.second <= x.first) continue;
    if (!out.empty() && x.first <= out.back().second)
      out.back().second = std::max(out.back().second, x.second);
    else
      out.push_back(x);
  }
  return out;
}


}  // namespace

namespace {

// The status of the walk for the deleted-state check, with the entries
// walked so far.
std::string prepass_text(std::int64_t entries) {
  return "Ermittle, welche Bereiche noch zu vorhandenen Dateien gehören … " + std::to_string(entries) +
         (entries == 1 ? " Eintrag geprüft" : " Einträge geprüft");
}

std::optional<AllocationMap> map_of(OpenedImage opened_image, const StopFn& stop,
                                    const StatusFn& status, WalkCounts* counts);

}  // namespace

std::optional<AllocationMap> build_allocation_map(const std::string& dev_path,
                                                  const StopFn& stop,
                                                  const StatusFn& status,
                                                  WalkCounts* counts,
                                                  std::shared_ptr<MediumState> medium) {
  OpenedImage opened_image;
  try {
    opened_image = open_tsk_image(dev_path, std::move(medium));
  } catch (const OsError&) {
    return std::nullopt;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  return map_of(std::move(opened_image), stop, status, counts);
}

std::optional<AllocationMap> build_allocation_map(std::shared_ptr<MediumReader> reader,
                                                  const StopFn& stop, const StatusFn& status,
                                                  WalkCounts* counts) {
  OpenedImage opened_image;
  try {
    opened_image = open_tsk_image(std::move(reader));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  return map_of(std::move(opened_image), stop, status, counts);
}

namespace {

std::optional<AllocationMap> map_of(OpenedImage opened_image, const StopFn& stop,
                                    const StatusFn& status, WalkCounts* counts) {
  // The opened filesystems hold the image; when they go at the end of the
  // call, the image is released and its reader closed.
  OpenedFilesystems opened = _open_filesystems(opened_image.image);
  // The image lives on in the filesystems' handles.
  ReaderImg* reader_img = opened_image.image ? opened_image.image->reader_img() : nullptr;
  opened_image = {};
  if (opened.filesystems.empty()) return std::nullopt;
  std::vector<ByteRange> unknown;
  for (const auto& f : opened.failed) unknown.emplace_back(f.start, f.end);

  std::vector<ByteRange> ranges;
  std::int64_t nfiles = 0;
  std::int64_t entries = 0;
  auto last_status = std::chrono::steady_clock::now();
  std::int64_t unreadable_folders = 0;
  std::int64_t unreadable_allocation = 0;
  bool walked_any = false;
  for (const auto& opened_fs : opened.filesystems) {
    TSK_FS_INFO* fs = opened_fs.fs.get();
    const std::int64_t fs_off = opened_fs.offset;
    const std::int64_t fs_end = std::max(opened_fs.end, fs_off);
    const auto bs = static_cast<std::int64_t>(fs->block_size);
    // A filesystem whose root folder cannot be read counts like a partition
    // whose filesystem cannot be opened: its area stays undecided.
    const FsGeometry* geometry = opened_fs.geometry ? &*opened_fs.geometry : nullptr;
    // Every gap since the image was opened: the library reads parts of the
    // FAT while it opens the filesystem.
    const std::int64_t first_gap = 0;
    bool complete = true;
    TskDirHold root = open_root(fs, &complete, geometry);
    if (!root) {
      tsk_error_reset();
      unknown.emplace_back(fs_off, fs_end);
      continue;
    }
    walked_any = true;
    const std::size_t first_range = ranges.size();
    WalkCounts here;
    std::set<TSK_INUM_T> seen;
    auto visit = [&](TskEntry& e, const std::string&) {
      // Every entry walked counts for the status line, which moves at least
      // every 1.5 s also where few entries are existing files (a slow
      // drive, a folder of deleted pictures).
      ++entries;
      if (status && std::chrono::steady_clock::now() - last_status >= std::chrono::milliseconds(1500)) {
        last_status = std::chrono::steady_clock::now();
        status(prepass_text(entries));
      }
      if (!e.meta || e.name_unalloc || e.meta_unalloc) return false;
      if (e.is_dir && _is_trash_dir(_decode_name(e.name))) return false;
      if (seen.insert(e.meta->addr).second) {
        ++nfiles;
        if (nfiles % 2000 == 0 && status) {
          status("Belegte Bereiche ermitteln … " + std::to_string(nfiles) + " vorhandene Dateien");
        }
        collect_runs(e.holder(), fs_off, bs, ranges);
      }
      return e.is_dir;
    };
    WalkRules rules;
    rules.geometry = geometry;
    if (!walk_tree(fs, std::move(root), stop, visit, rules, &here)) return std::nullopt;
    if (counts) {
      counts->dirs_read += here.dirs_read;
      counts->most_entries_held = std::max(counts->most_entries_held, here.most_entries_held);
      counts->dirs_unreadable += here.dirs_unreadable;
    }
    const std::int64_t lost = here.dirs_unreadable + (complete ? 0 : 1);
    // Sectors of the FAT or the allocation bitmap that the library got as
    // zeros (no copy could be read): the clusters they decide are neither
    // free nor taken as far as the map can tell.
    const AllocationTables tables(geometry, reader_img ? reader_img->reader() : nullptr);
    std::vector<ByteRange> undecided;
    bool whole_unknown = false;
    auto note_gaps = [&] {
      if (!reader_img) return;
      std::vector<ReaderImg::Gap> gaps;
      if (!reader_img->gaps_since(first_gap, gaps)) whole_unknown = true;
      for (const auto& g : gaps)
        if (auto r = tables.clusters_of(g.start, g.end)) undecided.push_back(*r);
    };
    note_gaps();
    const std::vector<ByteRange> walked(ranges.begin() + static_cast<std::ptrdiff_t>(first_range), ranges.end());
    if (lost > 0 || !undecided.empty()) {
      // The files of the folders that could not be read, and the clusters
      // of chains cut by an unreadable FAT sector, are not in the ranges:
      // what the filesystem holds allocated and no walked file claims
      // stays undecided (a picture there may still exist).
      unreadable_folders += lost;
      if (auto alloc = allocated_ranges(fs, fs_off, tables.known())) {
        note_gaps();
        for (const auto& r : not_covered(*alloc, walked)) undecided.push_back(r);
      } else {
        whole_unknown = true;
      }
    }
    if (!undecided.empty()) ++unreadable_allocation;
    if (whole_unknown) {
      unknown.emplace_back(fs_off, fs_end);
    } else {
      for (const auto& r : merged(std::move(undecided))) unknown.push_back(r);
    }
  }
  if (!walked_any) return std::nullopt;
  AllocationMap map(std::move(ranges), std::move(unknown));
  map.unreadable_folders = unreadable_folders;
  map.unreadable_allocation = unreadable_allocation;
  return map;
}

}  // namespace

}  // namespace pixelfund
