// The allocation map from the data runs of every existing file of every
// filesystem on the medium that The Sleuth Kit can open.
#include "fsscan/deleted_state.h"
#include "fsscan/tsk_image.h"

#include <tsk/libtsk.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "media/errors.h"

namespace pixelfund {

namespace {

using DirHandle = std::unique_ptr<TSK_FS_DIR, void (*)(TSK_FS_DIR*)>;
using FileHandle = std::unique_ptr<TSK_FS_FILE, void (*)(TSK_FS_FILE*)>;

// Upper bound of the runs read from one attribute: a damaged run list never
// keeps the walk busy without end.
constexpr std::int64_t MAX_RUNS_PER_ATTR = std::int64_t{1} << 24;

// The name of a directory entry as UTF-8 text, invalid bytes as U+FFFD.
std::string decode_name(const char* raw) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(raw);
  std::size_t n = std::char_traits<char>::length(raw);
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(raw + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Appends the byte ranges of the file's non-resident data runs. Stops at a
// library error; what was appended stays.
void collect_runs(TSK_FS_FILE* file, std::int64_t fs_off, std::int64_t bs,
                  std::vector<ByteRange>& ranges) {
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

std::string tsk_error_text() {
  const char* e = tsk_error_get();
  return e ? std::string(e) : std::string("unbekannter Fehler");
}

}  // namespace

std::optional<AllocationMap> build_allocation_map(const std::string& dev_path,
                                                  const StopFn& stop,
                                                  const StatusFn& status) {
  OpenedImage opened_image;
  try {
    opened_image = open_tsk_image(dev_path);
  } catch (const OsError&) {
    return std::nullopt;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  // The opened filesystems hold the image; when they go at the end of the
  // call, the image is released and its reader closed.
  OpenedFilesystems opened = _open_filesystems(opened_image.image);
  opened_image = {};
  if (opened.filesystems.empty()) return std::nullopt;
  std::vector<ByteRange> failed;
  for (const auto& f : opened.failed) failed.emplace_back(f.start, f.end);

  std::vector<ByteRange> ranges;
  std::int64_t nfiles = 0;
  for (const auto& [fs_off, fs] : opened.filesystems) {
    const auto bs = static_cast<std::int64_t>(fs->block_size);
    std::set<TSK_INUM_T> seen;
    struct Pending {
      DirHandle dir;
      std::set<TSK_INUM_T> ancestors;
    };
    std::vector<Pending> stack;
    TSK_FS_DIR* root = tsk_fs_dir_open(fs.get(), "/");
    if (!root) throw std::runtime_error("tsk_fs_dir_open: " + tsk_error_text());
    stack.push_back({DirHandle(root, tsk_fs_dir_close), {}});
    while (!stack.empty()) {
      if (stop && stop()) return std::nullopt;
      Pending cur = std::move(stack.back());
      stack.pop_back();
      const std::size_t n = tsk_fs_dir_getsize(cur.dir.get());
      for (std::size_t i = 0; i < n; ++i) {
        TSK_FS_FILE* raw = tsk_fs_dir_get(cur.dir.get(), i);
        if (!raw) {
          tsk_error_reset();
          continue;
        }
        FileHandle file(raw, tsk_fs_file_close);
        if (!file->name || !file->meta || !file->name->name) continue;
        const std::string_view name(file->name->name);
        if (name == "." || name == "..") continue;
        if ((file->name->flags & TSK_FS_NAME_FLAG_UNALLOC) ||
            (file->meta->flags & TSK_FS_META_FLAG_UNALLOC)) {
          continue;
        }
        const bool is_dir = file->meta->type == TSK_FS_META_TYPE_DIR;
        if (is_dir && _is_trash_dir(decode_name(file->name->name))) continue;
        const TSK_INUM_T addr = file->meta->addr;
        if (seen.insert(addr).second) {
          ++nfiles;
          if (nfiles % 2000 == 0 && status) {
            status("Belegte Bereiche ermitteln … " + std::to_string(nfiles) +
                   " vorhandene Dateien");
          }
          collect_runs(file.get(), fs_off, bs, ranges);
        }
        if (is_dir && !cur.ancestors.contains(addr)) {
          TSK_FS_DIR* sub = tsk_fs_dir_open_meta(fs.get(), addr);
          if (!sub) {
            tsk_error_reset();
            continue;
          }
          Pending next{DirHandle(sub, tsk_fs_dir_close), cur.ancestors};
          next.ancestors.insert(addr);
          stack.push_back(std::move(next));
        }
      }
    }
  }
  return AllocationMap(std::move(ranges), std::move(failed));
}

}  // namespace pixelfund
