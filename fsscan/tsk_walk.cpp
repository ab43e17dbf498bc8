#include "fsscan/tsk_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "fsscan/fs_scan.h"
#include "fsscan/tsk_image.h"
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
};

std::string tsk_text() {
  const char* e = tsk_error_get();
  return e ? e : "";
}

}  // namespace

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
  return EntryRead::ok;
}

TskDirHold open_root(TSK_FS_INFO* fs, bool* complete) {
  // By its address, which is what the path "/" names: opening by the path
  // loses a name record of the library's when the root cannot be read.
  tsk_error_reset();
  ImgReadWatch watch(fs->img_info);
  TskDirHold root(tsk_fs_dir_open_meta(fs, fs->root_inum), tsk_fs_dir_close);
  if (complete) *complete = root && !watch.failed();
  return root;
}

bool walk_tree(TSK_FS_INFO* fs, TskDirHold root, const std::function<bool()>& stop,
               const WalkVisit& visit, const WalkRules& rules, WalkCounts* counts) {
  if (!root) return true;
  std::set<DirKey> walked;  // walked, or waiting on `live`
  std::set<DirKey> later_keys;
  std::vector<Pending> live;
  std::vector<Pending> later;

  Pending cur{root->addr, dir_key(fs, root->fs_file, root->addr), std::string(), 0};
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
      ImgReadWatch watch(fs->img_info);
      dir.reset(tsk_fs_dir_open_meta(fs, cur.addr));
      // A folder the medium cannot give whole: skipped when nothing of it
      // came, else walked with the entries that came.
      counted_unreadable = watch.failed();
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
      const EntryRead got = read_entry(fs, dir.get(), i, e);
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
      if (!visit(e, cur.path) || !e.is_dir) continue;
      const std::size_t depth = cur.depth + 1;
      if (depth >= rules.max_depth) continue;
      const DirKey key = dir_key(fs, e.holder(), e.meta->addr);
      if (walked.count(key)) continue;
      Pending next{e.meta->addr, key, cur.path + "/" + _decode_name(e.name), depth};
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

}  // namespace pixelfund
