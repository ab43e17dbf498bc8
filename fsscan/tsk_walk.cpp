#include "fsscan/tsk_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fsscan/fs_scan.h"
#include "fsscan/tsk_image.h"
#include <climits>
#include "media/errors.h"

namespace pixelfund {

namespace {

// How a directory is known: (0, metadata address) or (1, first data block).
using DirKey = std::pair<int, std::uint64_t>;

// Runs looked at for a folder's first data block.
constexpr int FIRST_BLOCK_RUNS = 16;

DirKey dir_key(TSK_FS_INFO* fs, TSK_FS_FILE* file, TSK_INUM_T addr) {
  if (TSK_FS_TYPE_ISFAT(fs->ftype) && file) {
    tsk_error_reset();
    const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file);
    if (attr && (attr->flags & TSK_FS_ATTR_NONRES)) {
      int n = 0;
      for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run && n < FIRST_BLOCK_RUNS; run = run->next, ++n) {
        if (run->len == 0 || (run->flags & (TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_FILLER))) continue;
        return {1, static_cast<std::uint64_t>(run->addr)};
      }
    }
    tsk_error_reset();
  }
  return {0, static_cast<std::uint64_t>(addr)};
}

struct Pending {
  TSK_INUM_T addr = 0;
  DirKey key;
  std::string path;
  std::size_t depth = 0;
  bool live = true;
};

// Runs looked at per attribute when a file's own bytes are told.
constexpr int OWN_RUNS = 1 << 16;

// Appends the medium's bytes of the attribute's runs, of its data (`data`)
// and of the FAT entries of its clusters; false where they cannot be told.
bool add_runs(TSK_FS_INFO* fs, const TSK_FS_ATTR* attr, const FsGeometry* g, bool data, std::vector<ByteSpan>& out) {
  const auto bs = static_cast<std::int64_t>(fs->block_size);
  const auto base = static_cast<std::int64_t>(fs->offset);
  if (bs <= 0) return false;
  int n = 0;
  for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run; run = run->next) {
    if (++n > OWN_RUNS) return false;
    if (run->len == 0 || (run->flags & (TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_FILLER))) continue;
    std::int64_t s = 0, l = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(run->addr), bs, &s) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(run->len), bs, &l) || __builtin_add_overflow(s, base, &s) ||
        s > INT64_MAX - l)
      return false;
    if (data) out.emplace_back(s, s + l);
    if (g && g->fat_family()) {
      const auto first = cluster_at(*g, s), last = cluster_at(*g, s + l - 1);
      if (first && last) out.push_back(fat_bytes_of_clusters(*g, *first, *last + 1));
    }
  }
  return true;
}

// NTFS: where record `addr` of the MFT lies on the medium.
std::optional<ByteSpan> mft_record(TSK_FS_INFO* fs, const FsGeometry* g, TSK_INUM_T addr) {
  if (!g || g->kind != FsKind::ntfs || g->record <= 0 || g->cluster <= 0) return std::nullopt;
  TskFileHold mft(tsk_fs_file_open_meta(fs, nullptr, 0), tsk_fs_file_close);
  if (!mft) {
    tsk_error_reset();
    return std::nullopt;
  }
  const TSK_FS_ATTR* data = tsk_fs_file_attr_get_type(mft.get(), TSK_FS_ATTR_TYPE_NTFS_DATA, 0, 0);
  if (!data || !(data->flags & TSK_FS_ATTR_NONRES)) {
    tsk_error_reset();
    return std::nullopt;
  }
  std::int64_t at = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(addr), g->record, &at)) return std::nullopt;
  const auto bs = static_cast<std::int64_t>(fs->block_size);
  int n = 0;
  for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run && ++n <= OWN_RUNS; run = run->next) {
    const auto first = static_cast<std::int64_t>(run->offset) * bs;
    const auto len = static_cast<std::int64_t>(run->len) * bs;
    if (at >= first && at < first + len && !(run->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE)) {
      const std::int64_t s = static_cast<std::int64_t>(fs->offset) + static_cast<std::int64_t>(run->addr) * bs + (at - first);
      return ByteSpan{s, s + g->record};
    }
  }
  return std::nullopt;
}

}  // namespace

bool lost_own(TSK_FS_INFO* fs, TSK_FS_FILE* file, const ImgReadWatch& watch, const FsGeometry* g, bool with_data) {
  ReaderImg* img = ReaderImg::of(fs->img_info);
  const bool any_filled = img && img->zero_filled_count() > 0;
  if (!watch.failed() && !any_filled) return false;
  if (!file) return watch.failed();
  if (watch.ran_past_end()) return true;
  auto own = own_bytes(fs, file, g, with_data);
  if (!own) return watch.failed() || (img && !img->zero_filled_whole());
  if (watch.missed(*own)) return true;
  if (!img) return false;
  if (!img->zero_filled_whole()) return true;
  const auto& filled = img->zero_filled();
  for (const auto& [s, e] : *own) {
    auto it = std::lower_bound(filled.begin(), filled.end(), s,
                               [](const ReaderImg::Gap& gap, std::int64_t at) { return gap.end <= at; });
    if (it != filled.end() && it->start < e) return true;
  }
  return false;
}

std::optional<std::vector<ByteSpan>> own_bytes(TSK_FS_INFO* fs, TSK_FS_FILE* file, const FsGeometry* g,
                                               bool with_data) {
  if (!fs || !file || !file->meta) return std::nullopt;
  std::vector<ByteSpan> out;
  const bool ntfs = TSK_FS_TYPE_ISNTFS(fs->ftype) != 0;
  if (ntfs) {
    auto rec = mft_record(fs, g, file->meta->addr);
    if (!rec) return std::nullopt;
    out.push_back(*rec);
  }
  tsk_error_reset();
  const int count = tsk_fs_file_attr_getsize(file);
  if (count < 0) {
    tsk_error_reset();
    return std::nullopt;
  }
  for (int i = 0; i < count && i < 1024; ++i) {
    const TSK_FS_ATTR* attr = tsk_fs_file_attr_get_idx(file, i);
    if (!attr) {
      tsk_error_reset();
      return std::nullopt;
    }
    if (!(attr->flags & TSK_FS_ATTR_NONRES)) continue;
    if (!add_runs(fs, attr, g, with_data, out)) return std::nullopt;
  }
  // Without a layout, FAT entries cannot be told.
  if (TSK_FS_TYPE_ISFAT(fs->ftype) && !g) return std::nullopt;
  return out;
}

EntryRead read_entry(TSK_FS_INFO* fs, TSK_FS_DIR* dir, std::size_t i, TskEntry& out) {
  tsk_error_reset();
  TSK_FS_FILE* raw = tsk_fs_dir_get(dir, i);
  if (!raw) return EntryRead::failed;
  out.listed.reset(raw);
  const TSK_FS_NAME* nm = raw->name;
  if (!nm || !nm->name) return EntryRead::skip;
  const std::size_t nlen = nm->name_size ? ::strnlen(nm->name, nm->name_size) : std::strlen(nm->name);
  out.name = std::string_view(nm->name, nlen);
  if (out.name == "." || out.name == "..") return EntryRead::skip;
  out.name_unalloc = (nm->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
  out.meta = raw->meta;
  if (!out.meta && nm->meta_addr != 0) {
    // The listing leaves out metadata whose sequence number differs from the
    // name record's; NTFS raises it when a file is deleted.
    tsk_error_reset();
    TSK_FS_FILE* loaded = tsk_fs_file_open_meta(fs, nullptr, nm->meta_addr);
    TskFileHold hold(loaded, tsk_fs_file_close);
    if (loaded && loaded->meta &&
        take_meta_by_address(TSK_FS_TYPE_ISNTFS(fs->ftype), out.name_unalloc,
                             (loaded->meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0, nm->meta_seq,
                             loaded->meta->seq)) {
      out.meta = loaded->meta;
      out.by_addr = std::move(hold);
    }
    tsk_error_reset();
  }
  out.meta_unalloc = out.meta && (out.meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
  out.is_dir = out.meta && out.meta->type == TSK_FS_META_TYPE_DIR;
  out.is_virtual_dir = out.meta && out.meta->type == TSK_FS_META_TYPE_VIRT_DIR;
  return EntryRead::ok;
}

TskDirHold open_root(TSK_FS_INFO* fs, bool* complete, const FsGeometry* geometry) {
  // By its address, which is what the path "/" names: opening by the path
  // loses a name record of the library's when the root cannot be read.
  tsk_error_reset();
  StructureReads structure(fs->img_info);
  ImgReadWatch watch(fs->img_info);
  TskDirHold root(tsk_fs_dir_open_meta(fs, fs->root_inum), tsk_fs_dir_close);
  if (complete) *complete = root && !lost_own(fs, root->fs_file, watch, geometry);
  return root;
}

bool walk_tree(TSK_FS_INFO* fs, TskDirHold root, const std::function<bool()>& stop,
               const WalkVisit& visit, const WalkRules& rules, WalkCounts* counts) {
  if (!root) return true;
  std::set<DirKey> walked;  // walked, or waiting on `live`
  std::set<DirKey> later_keys;
  std::vector<Pending> live;
  std::vector<Pending> later;

  Pending cur{root->addr, {}, std::string(), 0};
  {
    StructureReads structure(fs->img_info);
    cur.key = dir_key(fs, root->fs_file, root->addr);
  }
  walked.insert(cur.key);
  walked.insert({0, static_cast<std::uint64_t>(root->addr)});
  TskDirHold dir = std::move(root);
  bool counted_unreadable = false;  // the directory in hand counts already
  for (;;) {
    if (stop && stop()) return false;
    if (!dir) {
      if (!live.empty()) {
        cur = std::move(live.back());
        live.pop_back();
      } else if (!later.empty()) {
        cur = std::move(later.back());
        later.pop_back();
        if (!walked.insert(cur.key).second) continue;  // walked through a live name
      } else {
        return true;
      }
      tsk_error_reset();
      StructureReads structure(fs->img_info);
      ImgReadWatch watch(fs->img_info);
      dir.reset(tsk_fs_dir_open_meta(fs, cur.addr));
      // A folder the medium cannot give whole: skipped when nothing of it
      // came, else walked with the entries that came.
      counted_unreadable = dir ? lost_own(fs, dir->fs_file, watch, rules.geometry) : watch.failed();
      if (counted_unreadable && counts) ++counts->dirs_unreadable;
      if (!dir) {
        tsk_error_reset();
        continue;
      }
    }
    const std::size_t count = tsk_fs_dir_getsize(dir.get());
    if (counts) {
      ++counts->dirs_read;
      counts->most_entries_held = std::max(counts->most_entries_held, static_cast<std::int64_t>(count));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (stop && stop()) return false;
      TskEntry e;
      ImgReadWatch watch(fs->img_info);
      EntryRead got;
      {
        StructureReads structure(fs->img_info);
        got = read_entry(fs, dir.get(), i, e);
      }
      if (got == EntryRead::failed && watch.failed()) {
        // Kept from the library by the medium: the entry is skipped.
        if (counts && !counted_unreadable) ++counts->dirs_unreadable;
        counted_unreadable = true;
        tsk_error_reset();
        continue;
      }
      switch (got) {
        case EntryRead::skip:
          continue;
        case EntryRead::failed:
          if (rules.entry_errors_raise)
            throw OsError(EIO, "Verzeichnis " + (cur.path.empty() ? std::string("/") : cur.path) +
                                   " nicht lesbar: " + tsk_text());
          tsk_error_reset();
          continue;
        case EntryRead::ok:
          break;
      }
      e.in_incomplete_dir = counted_unreadable;
      e.in_live_dir = cur.live;
      const bool enter = e.is_dir || (e.is_virtual_dir && rules.enter_orphans && TSK_FS_TYPE_ISNTFS(fs->ftype));
      if (!visit(e, cur.path) || !enter) continue;
      const std::size_t depth = cur.depth + 1;
      if (depth >= rules.max_depth) continue;
      DirKey key;
      {
        StructureReads structure(fs->img_info);
        key = dir_key(fs, e.holder(), e.meta->addr);
      }
      if (walked.count(key)) continue;
      Pending next{e.meta->addr, key, cur.path + "/" + _decode_name(e.name), depth,
                   cur.live && !e.name_unalloc && !e.meta_unalloc};
      if (!e.name_unalloc && !e.meta_unalloc) {
        walked.insert(key);
        live.push_back(std::move(next));
      } else if (later_keys.insert(key).second) {
        later.push_back(std::move(next));
      }
    }
    dir.reset();
    counted_unreadable = false;
  }
}


namespace {

// What the library's inode walk hands over: the addresses of the files and
// folders it finds, collected first and visited after the walk (the visit
// may raise, which must not cross the library's C code).
struct LostCollect {
  std::vector<std::pair<TSK_INUM_T, bool>> addrs;  // and whether it is a folder
  std::size_t max = 0;
  const std::function<bool()>* stop = nullptr;
  bool stopped = false;
  bool full = false;
};

TSK_WALK_RET_ENUM collect_lost(TSK_FS_FILE* file, void* ptr) {
  auto* c = static_cast<LostCollect*>(ptr);
  if (*c->stop && (*c->stop)()) {
    c->stopped = true;
    return TSK_WALK_STOP;
  }
  if (!file || !file->meta) return TSK_WALK_CONT;
  const TSK_FS_META_TYPE_ENUM t = file->meta->type;
  if (t != TSK_FS_META_TYPE_REG && t != TSK_FS_META_TYPE_DIR) return TSK_WALK_CONT;
  if (c->addrs.size() >= c->max) {
    c->full = true;
    return TSK_WALK_STOP;
  }
  c->addrs.emplace_back(file->meta->addr, t == TSK_FS_META_TYPE_DIR);
  return TSK_WALK_CONT;
}

// The name the library gives a file found by its metadata (on FAT the
// short name of its entry); empty where it has none.
std::string_view meta_name(const TSK_FS_FILE* file) {
  if (!file || !file->meta || !file->meta->name2) return {};
  const char* n = file->meta->name2->name;
  return std::string_view(n, ::strnlen(n, sizeof(file->meta->name2->name)));
}

// FAT family: the library's metadata address of the directory entry at byte
// `at` of the medium (the inverse of dentry_offset: the 32-byte entries are
// numbered from 3 on, from the first sector behind the FATs); none before
// that sector or where the numbering does not give `at` back.
std::optional<std::int64_t> lost_entry_addr(const FsGeometry& g, std::int64_t at) {
  const std::int64_t first = g.kind == FsKind::fat12 || g.kind == FsKind::fat16
                                 ? g.fat_start + g.fat_count * g.fat_bytes
                                 : g.heap_start;
  if (at < first || (at - first) % 32 != 0) return std::nullopt;
  const std::int64_t addr = 3 + (at - first) / 32;
  if (at < g.end() && dentry_offset(g, addr) != at) return std::nullopt;
  return addr;
}

// Separate stretches of clusters searched at most: the library reads every
// folder once more for each (it learns there which sectors hold folders).
constexpr int LOST_STRETCHES = 16;

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> zero_filled_fat_clusters(TSK_FS_INFO* fs, const FsGeometry& g) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  ReaderImg* img = fs ? ReaderImg::of(fs->img_info) : nullptr;
  if (!img || !g.fat_family() || img->zero_filled_count() == 0 || g.fat_bytes <= 0) return out;
  const std::int64_t s = g.fat_start, e = g.fat_start + g.fat_bytes;
  const auto& filled = img->zero_filled();
  auto it = std::lower_bound(filled.begin(), filled.end(), s,
                             [](const ReaderImg::Gap& gap, std::int64_t at) { return gap.end <= at; });
  for (; it != filled.end() && it->start < e; ++it) {
    const auto cl = clusters_of_fat_bytes(g, std::max(it->start, s), std::min(it->end, e));
    if (!cl) continue;
    if (!out.empty() && cl->first <= out.back().second)
      out.back().second = std::max(out.back().second, cl->second);
    else
      out.push_back(*cl);
  }
  return out;
}

bool walk_lost_entries(TSK_FS_INFO* fs, const FsGeometry& g, const std::function<bool()>& stop,
                       const std::function<bool(std::uint64_t)>& named, const LostVisit& visit,
                       LostEntrySearch& search) {
  if (!fs || !TSK_FS_TYPE_ISFAT(fs->ftype) || !g.fat_family()) return true;
  const auto ranges = zero_filled_fat_clusters(fs, g);
  if (ranges.empty()) return true;
  if (g.cluster <= 0 || g.sector < 32) return true;
  // The library's own files ($MBR, the FATs, $OrphanFiles) take the last
  // addresses.
  const std::int64_t last_normal = static_cast<std::int64_t>(fs->last_inum) - (g.fat_count + 2);

  LostCollect found;
  found.max = search.max_entries;
  found.stop = &stop;
  std::int64_t room = std::min(search.max_clusters, search.max_bytes / g.cluster);
  {
    StructureReads structure(fs->img_info);
    int stretches = 0;
    for (const auto& [first, end] : ranges) {
      if (stretches >= LOST_STRETCHES || found.full) {
        search.clusters_left += end - first;
        continue;
      }
      const std::int64_t take = std::clamp<std::int64_t>(end - first, 0, std::max<std::int64_t>(room, 0));
      search.clusters_left += (end - first) - take;
      if (take == 0) continue;
      room -= take;
      ++stretches;
      search.clusters_searched += take;
      const ByteSpan bytes = cluster_bytes(g, first, first + take);
      const auto from = lost_entry_addr(g, bytes.first);
      const auto end_addr = lost_entry_addr(g, bytes.second);
      if (!from || !end_addr) continue;
      const std::int64_t to = std::min(*end_addr - 1, last_normal);
      if (*from > to) continue;
      tsk_error_reset();
      if (tsk_fs_meta_walk(fs, static_cast<TSK_INUM_T>(*from), static_cast<TSK_INUM_T>(to),
                           TSK_FS_META_FLAG_UNALLOC,
                           collect_lost, &found) != 0)
        tsk_error_reset();
      if (found.stopped) return false;
    }
  }

  // The library's walk gives every unallocated entry of those clusters,
  // also those that a folder names.
  if (named)
    found.addrs.erase(std::remove_if(found.addrs.begin(), found.addrs.end(),
                                     [&](const auto& a) { return named(static_cast<std::uint64_t>(a.first)); }),
                      found.addrs.end());
  auto open = [&](TSK_INUM_T addr) {
    StructureReads structure(fs->img_info);
    tsk_error_reset();
    TskFileHold file(tsk_fs_file_open_meta(fs, nullptr, addr), tsk_fs_file_close);
    tsk_error_reset();
    if (file && !file->meta) file.reset();
    return file;
  };
  for (const auto& [addr, is_dir] : found.addrs) {
    if (stop && stop()) return false;
    TskEntry e;
    e.listed = open(addr);
    if (!e.listed) continue;
    e.name = meta_name(e.listed.get());
    e.meta = e.listed->meta;
    e.meta_unalloc = (e.meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
    e.name_unalloc = true;  // no name record names it
    e.is_dir = is_dir;
    e.lost = true;
    e.in_incomplete_dir = true;
    // A folder among them is not entered: the library would look for its
    // parent among all orphan files, reading the whole data area.
    visit(e, "/$OrphanFiles");
  }
  return true;
}

}  // namespace pixelfund
