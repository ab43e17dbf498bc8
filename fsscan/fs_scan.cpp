#include "fsscan/fs_scan.h"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "media/errors.h"
#include "media/find_reader.h"
#include "system/utf8_text.h"

#if PIXELFUND_HAVE_TSK
#include "fsscan/tsk_find_content.h"
#include "fsscan/tsk_image.h"
#include "fsscan/tsk_walk.h"
#endif

namespace pixelfund {

const char* const FS_LIBRARY_MISSING_TEXT =
    "Die Dateisystem-Bibliothek The Sleuth Kit ist nicht installiert. Bitte installieren "
    "(z. B. „brew install sleuthkit“ oder „apt-get install libtsk-dev“) und das Programm "
    "neu starten.";

const char* const FS_NONE_FOUND_TEXT =
    "Kein unterstütztes Dateisystem gefunden (APFS wird von der Dateisystem-Bibliothek nicht "
    "unterstützt).\nBitte den Deep Scan verwenden.";

const char* const FS_UNREADABLE_TEXT =
    "Das Dateisystem kann nicht geöffnet werden: Sektoren, in denen es seine Verwaltungsdaten "
    "hat (z. B. der Bootsektor), sind nicht lesbar.\nBitte den Deep Scan verwenden.";

std::string _decode_name(std::string_view in) { return valid_utf8(in); }

#if PIXELFUND_HAVE_TSK

namespace {

std::string ext_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

}  // namespace

namespace {

void scan_image(OpenedImage opened, bool want_photo, bool want_raw, std::int64_t min_size,
                const FsEmit& emit, const FsStop& stop, const FsScanOptions& opts) {
  ExtSet exts;
  if (opts.allowed_exts) {
    exts = *opts.allowed_exts;
  } else {
    if (want_photo) exts.insert(PHOTO_EXTS.begin(), PHOTO_EXTS.end());
    if (want_raw) exts.insert(RAW_EXTS.begin(), RAW_EXTS.end());
  }
  // The medium's shared state, when the image reads through a device
  // reader: a medium that stops answering ends the walk.
  std::shared_ptr<MediumState> medium;
  if (ReaderImg* ri = opened.image->reader_img())
    if (MediumReader* r = ri->reader()) medium = r->medium_state();
  auto gone = [&medium] { return medium && medium->gone(); };
  FsScanReport report;
  ReaderImg* reader_img = opened.image->reader_img();
  auto finish = [&] {
    report.medium_gone = gone();
    if (reader_img) {
      report.zero_filled_ranges = reader_img->zero_filled_count();
      report.bytes_from_copies = reader_img->bytes_from_copies();
    }
    if (opts.report) *opts.report = report;
  };

  bool open_met_unreadable = false;
  OpenedFilesystems found = _open_filesystems(opened.image, &open_met_unreadable);
  if (found.filesystems.empty()) {
    if (gone()) return finish();
    throw FsScanError(open_met_unreadable ? FS_UNREADABLE_TEXT : FS_NONE_FOUND_TEXT);
  }

  WalkRules rules;
  rules.max_depth = FS_MAX_DEPTH;
  rules.entry_errors_raise = true;
  rules.enter_orphans = true;
  WalkCounts counts;
  const auto walk_stop = [&] { return stop() || gone(); };
  std::int64_t scanned = 0;
  for (auto& opened_fs : found.filesystems) {
    TSK_FS_INFO* fs = opened_fs.fs.get();
    const std::string fs_name = _fs_type_name(fs->ftype);
    auto volume = std::make_shared<TskVolume>(opened.image, opened_fs.fs);

    const FsGeometry* geometry = opened_fs.geometry ? &*opened_fs.geometry : nullptr;
    rules.geometry = geometry;
    bool complete = true;
    TskDirHold root = open_root(fs, &complete, geometry);
    if (!root) {
      // Counted like any folder that cannot be read: the next filesystem.
      tsk_error_reset();
      if (gone()) break;
      ++report.unreadable_folders;
      continue;
    }
    if (!complete) ++report.unreadable_folders;
    const bool root_incomplete = !complete;

    // On the FAT family the library calls an entry deleted when the cluster
    // that holds it is free in the FAT (or the exFAT bitmap). Where that
    // part of the FAT reached it as zeros, an entry that is in use, in a
    // folder reached through live names, belongs to an existing file; so
    // does one in use that no folder names any more (its folder's chain
    // ended at that part of the FAT).
    const AllocationTables tables(geometry, reader_img ? reader_img->reader() : nullptr);
    auto kept_by_unread_allocation = [&](const TskEntry& e) {
      if (!geometry || !tables.known() || !(e.in_live_dir || e.lost) || !e.meta || !reader_img ||
          !reader_img->reader())
        return false;
      const auto at = dentry_offset(*geometry, static_cast<std::int64_t>(e.meta->addr));
      if (!at) return false;
      const auto cluster = cluster_at(*geometry, *at);
      if (!cluster) return false;
      const auto alloc = tables.allocation_of(*cluster);
      if (!alloc) return false;
      const auto& filled = reader_img->zero_filled();
      const auto it = std::lower_bound(filled.begin(), filled.end(), alloc->first,
                                       [](const ReaderImg::Gap& g, std::int64_t s) { return g.end <= s; });
      const bool unread = (it != filled.end() && it->start < alloc->second) || !reader_img->zero_filled_whole();
      if (!unread) return false;
      try {
        const Bytes b = reader_img->reader()->read(*at, 1);
        if (b.size() != 1) return false;
        // FAT: 0xE5 marks a deleted entry, 0x00 the end; exFAT: the top
        // bit of the entry type is "in use".
        return geometry->kind == FsKind::exfat ? (b[0] & 0x80) != 0 : (b[0] != 0xE5 && b[0] != 0x00);
      } catch (const OsError&) {
        return false;
      }
    };
    auto last_progress = std::chrono::steady_clock::now();
    // The metadata addresses of the pictures listed (a FAT entry's address
    // is its place): one found again among the lost entries is not listed
    // twice.
    std::set<std::uint64_t> emitted;
    // FAT family: the addresses of every entry the walk met (a FAT entry's
    // address is its place), so that the search for lost entries takes
    // only those that no folder names.
    const bool fat = geometry && geometry->fat_family();
    std::vector<std::uint64_t> named;
    auto visit = [&](TskEntry& e, const std::string& dir_path) {
      if (e.meta && fat && !e.lost) named.push_back(e.meta->addr);
      if (e.name.empty()) return false;
      if ((e.name_unalloc || e.meta_unalloc) && kept_by_unread_allocation(e)) {
        e.name_unalloc = false;
        e.meta_unalloc = false;
      }
      ++scanned;
      // Every 400 entries, and at least every 1.5 s where entries come
      // slowly (a slow drive): the status line keeps moving.
      if (opts.progress && (scanned % FS_PROGRESS_EVERY == 0 ||
                            std::chrono::steady_clock::now() - last_progress >= std::chrono::milliseconds(1500))) {
        last_progress = std::chrono::steady_clock::now();
        opts.progress(scanned);
      }
      if (e.is_dir || e.is_virtual_dir) return true;

      const std::string name = _decode_name(e.name);
      std::string ext = ext_of(name);
      if (!exts.count(ext)) return false;
      const TSK_FS_META* meta = e.meta;
      const std::int64_t size = meta ? static_cast<std::int64_t>(meta->size) : 0;
      const bool deleted = e.name_unalloc || e.meta_unalloc;
      std::optional<FindStatus> status;
      if (deleted && meta && e.meta_unalloc && size > 0 && size >= min_size)
        status = FindStatus::fs_good;
      else if (deleted && opts.include_overwritten && size >= min_size)
        status = !meta ? FindStatus::fs_nometa : e.meta_unalloc ? FindStatus::fs_empty : FindStatus::fs_overwritten;
      else if (!deleted && opts.include_existing && meta && size >= min_size)
        status = FindStatus::fs_exists;
      if (!status) return false;

      FoundItem item;
      // Its metadata and run list as structures, now (the library keeps
      // them with the file): whether an unreadable sector of its own went
      // into them as zeros.
      bool own_structure_lost = false;
      {
        TSK_FS_FILE* file = e.holder();
        StructureReads structure(fs->img_info);
        ImgReadWatch watch(fs->img_info);
        tsk_error_reset();
        tsk_fs_file_attr_get(file);
        tsk_error_reset();
        own_structure_lost = lost_own(fs, file, watch, geometry, false);
        item.structure_unreadable = own_structure_lost || e.in_incomplete_dir || (dir_path.empty() && root_incomplete);
      }
      item.method = FindMethod::fs;
      item.name = name;
      item.path = dir_path + "/" + name;
      item.ext = std::move(ext);
      // The find keeps where its content lies, not the library's file.
      // Where the run list was read over zeros, its blocks are not known
      // for sure.
      MappedContent mapped = map_content(volume, e.holder(), size, own_structure_lost);
      item.size = mapped.size;
      item.status = *status;
      if (mapped.in_doubt && (item.status == FindStatus::fs_good || item.status == FindStatus::fs_exists))
        item.status = FindStatus::partial;
      item.fsname = fs_name;
      item.deleted = deleted;
      item.fs_content = std::make_shared<const FsContent>(std::move(mapped.content));
      if (meta) emitted.insert(meta->addr);
      emit(std::move(item));
      return false;
    };
    const std::int64_t before = counts.dirs_unreadable;
    const bool whole = walk_tree(fs, std::move(root), walk_stop, visit, rules, &counts);
    report.unreadable_folders += counts.dirs_unreadable - before;
    if (!whole) break;
    // A folder whose chain ran through a FAT sector that the library got as
    // zeros ended there: the entries of its later clusters are searched
    // for, in the clusters of that sector only (the library's own search
    // reads the whole data area).
    if (fat) {
      LostEntrySearch search;
      search.max_clusters = opts.lost_max_clusters;
      std::sort(named.begin(), named.end());
      named.erase(std::unique(named.begin(), named.end()), named.end());
      auto lost_visit = [&](TskEntry& e, const std::string& dir_path) {
        if (e.meta && emitted.count(e.meta->addr)) return false;
        return visit(e, dir_path);
      };
      const bool done = walk_lost_entries(
          fs, *geometry, walk_stop,
          [&](std::uint64_t addr) { return std::binary_search(named.begin(), named.end(), addr); }, lost_visit, search);
      report.lost_clusters_searched += search.clusters_searched;
      report.lost_clusters_left += search.clusters_left;
      if (!done) break;
    }
  }
  if (opts.counts) {
    opts.counts->dirs_read += counts.dirs_read;
    opts.counts->most_entries_held = std::max(opts.counts->most_entries_held, counts.most_entries_held);
    opts.counts->dirs_unreadable += counts.dirs_unreadable;
  }
  finish();
}

}  // namespace

void fs_scan(const std::string& dev_path, bool want_photo, bool want_raw, std::int64_t min_size,
             const FsEmit& emit, const FsStop& stop, const FsScanOptions& opts) {
  if (!emit || !stop) throw std::invalid_argument("fs_scan braucht emit und stop");
  scan_image(open_tsk_image(dev_path, opts.medium), want_photo, want_raw, min_size, emit, stop, opts);
}

void fs_scan(std::shared_ptr<MediumReader> reader, bool want_photo, bool want_raw,
             std::int64_t min_size, const FsEmit& emit, const FsStop& stop,
             const FsScanOptions& opts) {
  if (!emit || !stop) throw std::invalid_argument("fs_scan braucht emit und stop");
  scan_image(open_tsk_image(std::move(reader)), want_photo, want_raw, min_size, emit, stop, opts);
}

#else  // without The Sleuth Kit

void fs_scan(const std::string&, bool, bool, std::int64_t, const FsEmit&, const FsStop&, const FsScanOptions&) {
  throw LibraryMissing(FS_LIBRARY_MISSING_TEXT);
}

void fs_scan(std::shared_ptr<MediumReader>, bool, bool, std::int64_t, const FsEmit&, const FsStop&,
             const FsScanOptions&) {
  throw LibraryMissing(FS_LIBRARY_MISSING_TEXT);
}

#endif

Bytes read_fs_find(const FoundItem& item, std::int64_t off, std::int64_t n) {
  if (!PIXELFUND_HAVE_TSK) throw LibraryMissing(FS_LIBRARY_MISSING_TEXT);
  if (item.method != FindMethod::fs || !item.content().volume) throw std::invalid_argument("Fund ohne Dateisystem-Zugriff");
  ReadBuffer buf;
  const SalvagedView v = read_find(item, off, n, buf, {});
  if (!v.bad.empty())
    throw OsError(v.bad.front().err != 0 ? v.bad.front().err : EIO,
                  "Lesefehler in " + item.path + ": nicht lesbarer Sektor bei Byte " + std::to_string(v.bad.front().start));
  return Bytes(v.data.begin(), v.data.end());
}

}  // namespace pixelfund
