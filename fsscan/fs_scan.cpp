#include "fsscan/fs_scan.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "media/errors.h"
#include "system/utf8_text.h"

#if PIXELFUND_HAVE_TSK
#include "fsscan/tsk_image.h"
#endif

namespace pixelfund {

const char* const FS_LIBRARY_MISSING_TEXT =
    "Die Dateisystem-Bibliothek The Sleuth Kit ist nicht installiert. Bitte installieren "
    "(z. B. „brew install sleuthkit“ oder „apt-get install libtsk-dev“) und das Programm "
    "neu starten.";

const char* const FS_NONE_FOUND_TEXT =
    "Kein unterstütztes Dateisystem gefunden (APFS wird von der Dateisystem-Bibliothek nicht "
    "unterstützt).\nBitte den Deep Scan verwenden.";

std::string _decode_name(std::string_view in) { return valid_utf8(in); }

#if PIXELFUND_HAVE_TSK

namespace {

// What the finds of one filesystem hold: the image (with its reader) and the
// filesystem handle.
struct FsKeepalive {
  std::shared_ptr<TskImage> image;
  std::shared_ptr<TSK_FS_INFO> fs;
};

using DirHold = std::unique_ptr<TSK_FS_DIR, void (*)(TSK_FS_DIR*)>;

struct StackEntry {
  DirHold dir;
  std::string path;
  std::set<TSK_INUM_T> ancestors;
};

std::string tsk_text() {
  const char* e = tsk_error_get();
  return e ? e : "";
}

std::string ext_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

}  // namespace

void fs_scan(const std::string& dev_path, bool want_photo, bool want_raw, std::int64_t min_size,
             const FsEmit& emit, const FsStop& stop, const FsScanOptions& opts) {
  if (!emit || !stop) throw std::invalid_argument("fs_scan braucht emit und stop");
  ExtSet exts;
  if (opts.allowed_exts) {
    exts = *opts.allowed_exts;
  } else {
    if (want_photo) exts.insert(PHOTO_EXTS.begin(), PHOTO_EXTS.end());
    if (want_raw) exts.insert(RAW_EXTS.begin(), RAW_EXTS.end());
  }

  OpenedImage opened = open_tsk_image(dev_path);
  OpenedFilesystems found = _open_filesystems(opened.image);
  if (found.filesystems.empty()) throw FsScanError(FS_NONE_FOUND_TEXT);

  std::int64_t scanned = 0;
  for (auto& [offset, fs] : found.filesystems) {
    (void)offset;
    const std::string fs_name = _fs_type_name(fs->ftype);
    auto keep = std::make_shared<FsKeepalive>(FsKeepalive{opened.image, fs});

    tsk_error_reset();
    TSK_FS_DIR* root = tsk_fs_dir_open(fs.get(), "/");
    if (!root) throw OsError(EIO, "Wurzelverzeichnis nicht lesbar (" + fs_name + "): " + tsk_text());
    // Every directory is walked once: on a damaged filesystem two entries
    // may name the same directory, or one above them.
    std::set<TSK_INUM_T> visited{root->addr};
    std::vector<StackEntry> stack;
    stack.push_back({DirHold(root, tsk_fs_dir_close), std::string(), {}});

    bool stopped = false;
    while (!stack.empty() && !stopped && !stop()) {
      StackEntry cur = std::move(stack.back());
      stack.pop_back();
      const std::size_t count = tsk_fs_dir_getsize(cur.dir.get());
      for (std::size_t i = 0; i < count; ++i) {
        if (stop()) {
          stopped = true;
          break;
        }
        tsk_error_reset();
        TSK_FS_FILE* raw = tsk_fs_dir_get(cur.dir.get(), i);
        if (!raw)
          throw OsError(EIO, "Verzeichnis " + (cur.path.empty() ? std::string("/") : cur.path) +
                                 " nicht lesbar: " + tsk_text());
        std::unique_ptr<TSK_FS_FILE, void (*)(TSK_FS_FILE*)> file(raw, tsk_fs_file_close);
        const TSK_FS_NAME* nm = file->name;
        if (!nm || !nm->name) continue;
        const std::size_t nlen = nm->name_size ? ::strnlen(nm->name, nm->name_size) : std::strlen(nm->name);
        if (nlen == 0) continue;
        std::string_view bytes(nm->name, nlen);
        if (bytes == "." || bytes == "..") continue;

        const std::string name = _decode_name(bytes);
        const TSK_FS_META* meta = file->meta;
        const bool name_unalloc = (nm->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
        const bool meta_unalloc = meta && (meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
        const bool is_dir = meta && meta->type == TSK_FS_META_TYPE_DIR;

        ++scanned;
        if (opts.progress && scanned % FS_PROGRESS_EVERY == 0) opts.progress(scanned);

        if (is_dir) {
          const TSK_INUM_T addr = meta->addr;
          if (cur.ancestors.count(addr) || visited.count(addr)) continue;
          if (cur.ancestors.size() + 1 >= FS_MAX_DEPTH) continue;
          tsk_error_reset();
          TSK_FS_DIR* sub = tsk_fs_dir_open_meta(fs.get(), addr);
          if (!sub) {
            tsk_error_reset();
            continue;
          }
          visited.insert(addr);
          std::set<TSK_INUM_T> anc = cur.ancestors;
          anc.insert(addr);
          stack.push_back({DirHold(sub, tsk_fs_dir_close), cur.path + "/" + name, std::move(anc)});
          continue;
        }

        std::string ext = ext_of(name);
        if (!exts.count(ext)) continue;
        const std::int64_t size = meta ? static_cast<std::int64_t>(meta->size) : 0;
        const bool deleted = name_unalloc || meta_unalloc;
        const char* status = nullptr;
        if (deleted && meta && meta_unalloc && size > 0 && size >= min_size)
          status = "fs_good";
        else if (deleted && opts.include_overwritten && size >= min_size)
          status = !meta ? "fs_nometa" : meta_unalloc ? "fs_empty" : "fs_overwritten";
        else if (!deleted && opts.include_existing && meta && size >= min_size)
          status = "fs_exists";
        if (!status) continue;

        FoundItem item;
        item.method = "fs";
        item.name = name;
        item.path = cur.path + "/" + name;
        item.ext = std::move(ext);
        item.size = size;
        item.status = status;
        item.fsname = fs_name;
        // The file handle holds its filesystem (and with it the image).
        TSK_FS_FILE* handle = file.release();
        item.tsk = std::shared_ptr<TSK_FS_FILE>(handle, [hold = keep](TSK_FS_FILE* f) { tsk_fs_file_close(f); });
        item.deleted = deleted;
        item.keepalive = keep;
        emit(std::move(item));
      }
    }
    if (stopped || stop()) return;
  }
}

Bytes read_fs_find(const FoundItem& item, std::int64_t off, std::int64_t n) {
  if (!item.tsk) throw std::invalid_argument("Fund ohne Dateisystem-Zugriff");
  auto* file = static_cast<TSK_FS_FILE*>(item.tsk.get());
  if (off < 0 || n <= 0 || !file->meta) return {};
  const std::int64_t size = static_cast<std::int64_t>(file->meta->size);
  if (off >= size) return {};
  const std::int64_t want = std::min(n, size - off);
  Bytes out(static_cast<std::size_t>(want));
  std::int64_t got = 0;
  while (got < want) {
    tsk_error_reset();
    ssize_t r = tsk_fs_file_read(file, static_cast<TSK_OFF_T>(off + got), reinterpret_cast<char*>(out.data() + got),
                                 static_cast<size_t>(want - got), TSK_FS_FILE_READ_FLAG_NONE);
    if (r < 0) throw OsError(EIO, "Lesefehler in " + item.path + ": " + tsk_text());
    if (r == 0) break;
    got += r;
  }
  out.resize(static_cast<std::size_t>(got));
  return out;
}

#else  // without The Sleuth Kit

void fs_scan(const std::string&, bool, bool, std::int64_t, const FsEmit&, const FsStop&, const FsScanOptions&) {
  throw LibraryMissing(FS_LIBRARY_MISSING_TEXT);
}

Bytes read_fs_find(const FoundItem&, std::int64_t, std::int64_t) { throw LibraryMissing(FS_LIBRARY_MISSING_TEXT); }

#endif

}  // namespace pixelfund
