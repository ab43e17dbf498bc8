#include "fsscan/tsk_walk.h"

#include <algorithm>
#include <array>
#include <map>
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
  std::size_t taken = 0;  // handed over in all, over every stretch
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
  if (c->taken >= c->max) {
    c->full = true;
    return TSK_WALK_STOP;
  }
  ++c->taken;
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

// Found folders are entered this deep at most (those found in the clusters
// of the zero-filled FAT sectors are at depth 1).
constexpr std::size_t LOST_DEPTH = 8;

// Clusters taken from a found folder's own entry at most.
constexpr std::size_t LOST_FOLDER_CLUSTERS = 1 << 16;

// FAT family: the clusters of `file`'s data runs as the library gives them
// (for a deleted folder, its first cluster and those the FAT or the
// library's guess chains to it), in their order; none where the runs
// cannot be read.
std::vector<std::int64_t> own_clusters(TSK_FS_INFO* fs, const FsGeometry& g, TSK_FS_FILE* file) {
  std::vector<std::int64_t> out;
  const auto bs = static_cast<std::int64_t>(fs->block_size);
  if (bs <= 0 || !file) return out;
  tsk_error_reset();
  const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file);
  tsk_error_reset();
  if (!attr || !(attr->flags & TSK_FS_ATTR_NONRES)) return out;
  int n = 0;
  for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run && ++n <= OWN_RUNS; run = run->next) {
    if (run->len == 0 || (run->flags & (TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_FILLER))) continue;
    std::int64_t s = 0, l = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(run->addr), bs, &s) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(run->len), bs, &l) ||
        __builtin_add_overflow(s, static_cast<std::int64_t>(fs->offset), &s) || s > INT64_MAX - l)
      break;
    const auto first = cluster_at(g, s), last = cluster_at(g, s + l - 1);
    if (!first || !last) continue;
    for (std::int64_t c = *first; c <= *last; ++c) {
      if (out.size() >= LOST_FOLDER_CLUSTERS) return out;
      out.push_back(c);
    }
  }
  return out;
}

// Appends UTF-16 unit sequence `units` as UTF-8; false where it is not
// valid UTF-16.
bool utf16_to_utf8(const std::vector<std::uint16_t>& units, std::string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp < 0xDC00) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      return false;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

// FAT12/16/32: the long names of a found folder's entries, read from its clusters
// in their order. The long-name entries that stand right before a short
// entry, with one checksum (a deleted one keeps its parts, its first byte
// marked deleted), give that entry's name, the parts in reverse order up to
// the first NUL; a cut in the folder (a cluster not read) drops the name
// in hand.
class LostNames {
 public:
  explicit LostNames(const FsGeometry& g) : g_(g) {}

  void cut() { parts_.clear(); }

  void add_cluster(TSK_FS_INFO* fs, std::int64_t c) {
    // exFAT keeps a file's whole name in its entry set: the library gives
    // it with the metadata.
    if (g_.kind == FsKind::exfat) return;
    const ByteSpan span = cluster_bytes(g_, c, c + 1);
    const std::int64_t len = span.second - span.first;
    if (len <= 0 || len > (std::int64_t{1} << 20)) return cut();
    std::vector<char> buf(static_cast<std::size_t>(len));
    tsk_error_reset();
    if (tsk_img_read(fs->img_info, span.first, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      tsk_error_reset();
      return cut();
    }
    for (std::int64_t at = 0; at + 32 <= len; at += 32) add_entry(reinterpret_cast<const unsigned char*>(&buf[at]), span.first + at);
  }

  std::map<std::int64_t, std::string> take() { return std::move(names_); }

 private:
  void add_entry(const unsigned char* d, std::int64_t at) {
    const unsigned char attr = d[11];
    if (d[0] == 0x00) return cut();
    if ((attr & 0x3F) == 0x0F) {
      const unsigned char chk = d[13];
      if (parts_.empty() || chk != chk_ || ((d[0] & 0x40) && d[0] != 0xE5)) {
        parts_.clear();
        chk_ = chk;
      }
      if (parts_.size() >= 20) return cut();  // longer than any long name
      std::array<std::uint16_t, 13> p{};
      static constexpr int OFFS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int i = 0; i < 13; ++i) p[i] = static_cast<std::uint16_t>(d[OFFS[i]] | (d[OFFS[i] + 1] << 8));
      parts_.push_back(p);
      return;
    }
    if (attr & 0x08) return cut();  // the volume label
    if (!parts_.empty()) {
      std::vector<std::uint16_t> units;
      bool ended = false;
      for (auto it = parts_.rbegin(); it != parts_.rend() && !ended; ++it)
        for (std::uint16_t u : *it) {
          if (u == 0x0000) {
            ended = true;
            break;
          }
          units.push_back(u);
        }
      std::string name;
      const auto addr = lost_entry_addr(g_, at);
      // A name that would be a path of its own ("/" in it, "." or "..")
      // is not taken: the entry keeps its short name.
      if (!units.empty() && addr && utf16_to_utf8(units, name) && name.find('/') == std::string::npos &&
          name != "." && name != "..")
        names_[*addr] = std::move(name);
    }
    parts_.clear();
  }

  const FsGeometry& g_;
  std::vector<std::array<std::uint16_t, 13>> parts_;
  unsigned char chk_ = 0;
  std::map<std::int64_t, std::string> names_;
};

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
  int stretches = 0;
  // The clusters searched: none is searched twice (a found folder whose
  // clusters lie in a stretch searched already, or that loops back).
  std::vector<std::pair<std::int64_t, std::int64_t>> searched;
  auto was_searched = [&](std::int64_t c) {
    return std::any_of(searched.begin(), searched.end(), [&](const auto& r) { return c >= r.first && c < r.second; });
  };
  // Searches the clusters [first, end) as one stretch, within the bounds;
  // false when `stop` ended it.
  auto search_stretch = [&](std::int64_t first, std::int64_t end) {
    if (stretches >= LOST_STRETCHES || found.full) {
      search.clusters_left += end - first;
      return true;
    }
    const std::int64_t take = std::clamp<std::int64_t>(end - first, 0, std::max<std::int64_t>(room, 0));
    search.clusters_left += (end - first) - take;
    if (take == 0) return true;
    room -= take;
    ++stretches;
    search.clusters_searched += take;
    searched.emplace_back(first, first + take);
    const ByteSpan bytes = cluster_bytes(g, first, first + take);
    const auto from = lost_entry_addr(g, bytes.first);
    const auto end_addr = lost_entry_addr(g, bytes.second);
    if (!from || !end_addr) return true;
    const std::int64_t to = std::min(*end_addr - 1, last_normal);
    if (*from > to) return true;
    tsk_error_reset();
    if (tsk_fs_meta_walk(fs, static_cast<TSK_INUM_T>(*from), static_cast<TSK_INUM_T>(to), TSK_FS_META_FLAG_UNALLOC,
                         collect_lost, &found) != 0)
      tsk_error_reset();
    return !found.stopped;
  };
  {
    StructureReads structure(fs->img_info);
    for (const auto& [first, end] : ranges)
      if (!search_stretch(first, end)) return false;
  }

  auto open = [&](TSK_INUM_T addr) {
    StructureReads structure(fs->img_info);
    tsk_error_reset();
    TskFileHold file(tsk_fs_file_open_meta(fs, nullptr, addr), tsk_fs_file_close);
    tsk_error_reset();
    if (file && !file->meta) file.reset();
    return file;
  };
  // Each entry is visited once, in whichever folder it is found first.
  std::set<TSK_INUM_T> visited;
  struct Level {
    std::vector<std::pair<TSK_INUM_T, bool>> addrs;
    std::map<std::int64_t, std::string> long_names;
    std::string path;
    std::size_t depth = 0;
  };
  std::vector<Level> levels;
  levels.push_back({std::move(found.addrs), {}, "/$OrphanFiles", 0});
  found.addrs.clear();
  while (!levels.empty()) {
    Level level = std::move(levels.back());
    levels.pop_back();
    // The library's walk gives every unallocated entry of those clusters,
    // also those that a folder names.
    for (const auto& [addr, is_dir] : level.addrs) {
      if (stop && stop()) return false;
      if ((named && named(static_cast<std::uint64_t>(addr))) || !visited.insert(addr).second) continue;
      TskEntry e;
      e.listed = open(addr);
      if (!e.listed) continue;
      // In a found folder, the name its entries give (the long name where
      // one stands before the entry), as the folder's listing has it.
      const auto long_name = level.long_names.find(static_cast<std::int64_t>(addr));
      e.name = long_name != level.long_names.end() ? std::string_view(long_name->second) : meta_name(e.listed.get());
      e.meta = e.listed->meta;
      e.meta_unalloc = (e.meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
      e.name_unalloc = true;  // no name record of a readable folder names it
      e.is_dir = is_dir;
      e.lost = true;
      e.in_incomplete_dir = true;
      const bool enter = visit(e, level.path);
      // A folder's "." and ".." entries name the folder itself and its
      // parent: not entered as folders of their own.
      if (!enter || !is_dir || e.name.empty() || e.name == "." || e.name == ".." ||
          e.name.find('/') != std::string_view::npos || level.depth + 1 >= LOST_DEPTH)
        continue;
      // A folder found: its clusters as its own entry gives them (its
      // metadata opened by address, which the library loads without
      // looking for its parent), searched as the first clusters were. The
      // library's folder open is not used: for a folder it met through no
      // other, it looks for the parent among all orphan files of the
      // filesystem, which reads the whole data area.
      Level inner;
      inner.path = level.path + "/" + _decode_name(e.name);
      inner.depth = level.depth + 1;
      std::vector<std::int64_t> clusters;
      {
        StructureReads structure(fs->img_info);
        clusters = own_clusters(fs, g, e.listed.get());
      }
      LostNames names(g);
      found.addrs.clear();
      for (std::size_t i = 0; i < clusters.size();) {
        if (was_searched(clusters[i])) {
          names.cut();
          ++i;
          continue;
        }
        std::size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1 && !was_searched(clusters[j])) ++j;
        const std::int64_t before = search.clusters_searched;
        {
          StructureReads structure(fs->img_info);
          if (!search_stretch(clusters[i], clusters[j - 1] + 1)) return false;
          const std::int64_t took = search.clusters_searched - before;
          for (std::int64_t c = clusters[i]; c < clusters[i] + took; ++c) names.add_cluster(fs, c);
        }
        i = j;
      }
      inner.addrs = std::move(found.addrs);
      found.addrs.clear();
      inner.long_names = names.take();
      if (!inner.addrs.empty()) levels.push_back(std::move(inner));
    }
  }
  return true;
}

}  // namespace pixelfund
