#include "fsscan/tsk_image.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "media/salvage.h"

// Allocation of an image record for an image type of our own: exported by
// libtsk for external image types (it zero-fills the record, sets its tag
// and readies its cache lock) but declared only in the library's internal
// headers.
extern "C" {
void* tsk_img_malloc(size_t len);
void tsk_img_free(void* ptr);
// The lock of the image's read cache; exported, declared internally.
void tsk_take_lock(tsk_lock_t* lock);
void tsk_release_lock(tsk_lock_t* lock);
}

namespace pixelfund {

// The library's image record first, so that the library's pointer is also
// a pointer to this record.
struct ReaderImg::Ext {
  TSK_IMG_INFO base;
  ReaderImg* owner;
};

ReaderImg::ReaderImg(std::shared_ptr<MediumReader> reader) : _reader(std::move(reader)) {
  if (!_reader) throw std::invalid_argument("ReaderImg needs a reader");
  size_ = _reader->size();
  auto* ext = static_cast<Ext*>(tsk_img_malloc(sizeof(Ext)));
  if (!ext) throw std::runtime_error("tsk_img_malloc: " + tsk_text());
  ext->owner = this;
  info_ = tsk_img_open_external(ext, static_cast<TSK_OFF_T>(size_), 0, &ReaderImg::tsk_read,
                                &ReaderImg::tsk_close, &ReaderImg::tsk_imgstat);
  if (!info_) {
    const std::string err = tsk_text();
    tsk_img_free(ext);
    throw std::runtime_error("tsk_img_open_external: " + err);
  }
}

ReaderImg::~ReaderImg() {
  if (info_) tsk_img_close(info_);  // calls tsk_close, which frees the record
  close();
}

// A RawReader is closed even if others still share it; of any other reader only this reference is
// dropped. A second call does nothing, which the destructor relies on, as tsk_close has usually
// closed the reader already.
void ReaderImg::close() {
  if (!_reader) return;
  if (auto* raw = dynamic_cast<RawReader*>(_reader.get())) raw->close();
  _reader.reset();
}

Bytes ReaderImg::read(std::int64_t offset, std::int64_t size) {
  if (size <= 0) return {};
  if (!_reader) throw std::runtime_error("ReaderImg ist geschlossen");
  Bytes data = _reader->pread(offset, size);
  // Pads a short read with zeros to the requested size, so the caller cannot tell missing bytes
  // from real zeros; serve, which feeds the library, keeps them apart.
  if (static_cast<std::int64_t>(data.size()) < size) data.resize(static_cast<std::size_t>(size), 0);
  return data;
}

// Gaps are half-open byte ranges in a ring of GAPS_KEPT slots, allocated at the first gap.
// gaps_seen_ keeps counting past the ring's size, so it serves both as write position and as a
// mark to compare with later.
void ReaderImg::note_gap(std::int64_t start, std::int64_t end) {
  if (end <= start) return;
  if (gaps_.size() < GAPS_KEPT) gaps_.resize(GAPS_KEPT);
  gaps_[static_cast<std::size_t>(gaps_seen_ % static_cast<std::int64_t>(GAPS_KEPT))] = {start, end};
  ++gaps_seen_;
}

// Appends the gaps numbered from first on that the ring still holds; false means older ones were
// overwritten. With room for 4, 10 seen and first = 3, seven are asked for: gaps 6 to 9 are
// appended and the result is false.
bool ReaderImg::gaps_since(std::int64_t first, std::vector<Gap>& out) const {
  const auto kept = static_cast<std::int64_t>(GAPS_KEPT);
  const bool whole = gaps_seen_ - first <= kept;
  for (std::int64_t k = std::max(first, gaps_seen_ - kept); k < gaps_seen_; ++k)
    out.push_back(gaps_[static_cast<std::size_t>(k % kept)]);
  return whole;
}

bool ImgReadWatch::missed(const std::vector<std::pair<std::int64_t, std::int64_t>>& wanted) const {
  if (!img_ || img_->gaps_seen() == gaps_) return false;
  std::vector<ReaderImg::Gap> gaps;
  // Overwritten gaps can no longer be compared, so the range counts as missed rather than as read.
  if (!img_->gaps_since(gaps_, gaps)) return true;
  for (const auto& g : gaps)
    for (const auto& [s, e] : wanted)
      if (g.start < e && s < g.end) return true;
  return false;
}

void ReaderImg::add_copies(const std::vector<StructureCopy>& copies) {
  // Bounded: a handful per filesystem.
  for (const auto& c : copies)
    if (c.end > c.start && c.start >= 0 && c.copy >= 0 && copies_.size() < 4096) copies_.push_back(c);
}

void ReaderImg::note_filled(std::int64_t start, std::int64_t end) {
  if (end <= start) return;
  ++filled_count_;
  auto it = std::lower_bound(filled_.begin(), filled_.end(), start,
                             [](const Gap& g, std::int64_t s) { return g.end < s; });
  if (it != filled_.end() && it->start <= end) {
    // Overlaps or touches: merge with it and whatever else it reaches.
    it->start = std::min(it->start, start);
    it->end = std::max(it->end, end);
    auto next = it + 1;
    while (next != filled_.end() && next->start <= it->end) {
      it->end = std::max(it->end, next->end);
      next = filled_.erase(next);
    }
    return;
  }
  if (filled_.size() >= FILLED_KEPT) {
    filled_whole_ = false;
    return;
  }
  filled_.insert(it, Gap{start, end});
}

std::vector<std::pair<std::int64_t, std::int64_t>> ReaderImg::from_copies(std::int64_t start, std::int64_t end,
                                                                          std::uint8_t* dst) {
  std::vector<std::pair<std::int64_t, std::int64_t>> left{{start, end}};
  for (const auto& c : copies_) {
    std::vector<std::pair<std::int64_t, std::int64_t>> next;
    for (const auto& [s, e] : left) {
      const std::int64_t a = std::max(s, c.start), b = std::min(e, c.end);
      if (a >= b) {
        next.emplace_back(s, e);
        continue;
      }
      if (s < a) next.emplace_back(s, a);
      try {
        const std::int64_t from = c.copy + (a - c.start);
        SalvagedView got = pread_salvaged(*_reader, from, b - a, copy_buf_);
        const auto have = std::min<std::int64_t>(static_cast<std::int64_t>(got.data.size()), b - a);
        if (have > 0) std::memcpy(dst + (a - start), got.data.data(), static_cast<std::size_t>(have));
        std::int64_t lost = 0;
        for (const auto& bad : got.bad) {
          const std::int64_t bs = std::max(a, bad.start - from + a), be = std::min(b, bad.end - from + a);
          if (bs < be) {
            std::memset(dst + (bs - start), 0, static_cast<std::size_t>(be - bs));
            next.emplace_back(bs, be);
            lost += be - bs;
          }
        }
        if (have < b - a) {
          std::memset(dst + (a + have - start), 0, static_cast<std::size_t>(b - a - have));
          next.emplace_back(a + have, b);
          lost += b - a - have;
        }
        copied_bytes_ += (b - a) - lost;
      } catch (const MediumGone&) {
        throw;
      } catch (const OsError&) {
        std::memset(dst + (a - start), 0, static_cast<std::size_t>(b - a));
        next.emplace_back(a, b);
      }
      if (b < e) next.emplace_back(b, e);
    }
    left = std::move(next);
    if (left.empty()) break;
  }
  std::sort(left.begin(), left.end());
  return left;
}

ssize_t ReaderImg::serve_structure(std::int64_t at, std::int64_t n, std::int64_t inside, const SalvagedView& got,
                                   char* buf, bool count_end) {
  const std::int64_t have = std::min<std::int64_t>(static_cast<std::int64_t>(got.data.size()), inside);
  if (have > 0) std::memcpy(buf, got.data.data(), static_cast<std::size_t>(have));
  if (have < n) std::memset(buf + have, 0, static_cast<std::size_t>(n - have));
  std::vector<std::pair<std::int64_t, std::int64_t>> holes;
  for (const auto& b : got.bad) {
    const std::int64_t s = std::max(b.start, at), e = std::min(b.end, at + have);
    if (s < e) {
      std::memset(buf + (s - at), 0, static_cast<std::size_t>(e - s));
      holes.emplace_back(s, e);
    }
  }
  // The medium's data ended early: what is missing counts as unreadable.
  if (have < inside) holes.emplace_back(at + have, at + inside);
  bool filled = false;
  auto* dst = reinterpret_cast<std::uint8_t*>(buf);
  for (const auto& [s, e] : holes) {
    for (const auto& [ls, le] : from_copies(s, e, dst + (s - at))) {
      const std::int64_t fs = s + (ls - s), fe = s + (le - s);
      note_gap(fs, fe);
      note_filled(fs, fe);
      filled = true;
    }
  }
  if (filled) ++unreadable_reads_;
  if (inside < n && count_end) ++past_end_reads_;
  return static_cast<ssize_t>(n);
}

void ReaderImg::forget_cached_gaps(std::int64_t first) {
  if (!info_ || gaps_seen_ == first) return;
  std::vector<Gap> gaps;
  const bool whole = gaps_since(first, gaps);
  tsk_take_lock(&info_->cache_lock);
  for (int k = 0; k < TSK_IMG_INFO_CACHE_NUM; ++k) {
    if (info_->cache_len[k] == 0) continue;
    const std::int64_t s = info_->cache_off[k];
    const std::int64_t e = s + static_cast<std::int64_t>(info_->cache_len[k]);
    bool hit = !whole;
    for (const auto& g : gaps)
      if (g.start < e && s < g.end) hit = true;
    if (hit) {
      info_->cache_len[k] = 0;
      info_->cache_age[k] = 0;
      info_->cache_off[k] = 0;
    }
  }
  tsk_release_lock(&info_->cache_lock);
}

StructureReads::StructureReads(TSK_IMG_INFO* info) : img_(ReaderImg::of(info)) {
  if (!img_) return;
  if (img_->structure_depth_++ == 0) first_gap_ = img_->gaps_seen();
}

StructureReads::~StructureReads() {
  if (!img_) return;
  if (--img_->structure_depth_ == 0) img_->forget_cached_gaps(first_gap_);
}

ssize_t ReaderImg::serve(TSK_OFF_T off, char* buf, size_t len) {
  if (len == 0) return 0;
  const std::int64_t n = static_cast<std::int64_t>(std::min<size_t>(len, SSIZE_MAX));
  const std::int64_t at = static_cast<std::int64_t>(off);
  // The bytes the medium has: up to its end, and up to the first
  // unreadable sector (never zeros in its place). Zeros only behind the
  // end of the medium.
  const std::int64_t inside = at >= size_ ? 0 : std::clamp<std::int64_t>(size_ - at, 0, n);
  // The library's cache fills a block of 64 KiB from the sector it needs
  // (less at the end of the medium); when that fails, the library asks
  // again for just the bytes its caller needs, past its cache. So a block
  // that meets an unreadable sector, or sectors that a failed read asked
  // once and that have not been read alone since, is refused at once, and
  // only what the library needs is searched: a failed request is not
  // searched sector by sector for bytes nobody asked for.
  const bool retry = refused_;
  refused_ = false;
  // The library asks again in whole sectors: behind a refused block at the
  // end of the medium that rounding is not a read past its end.
  const bool rounded_end = retry && refused_at_end_ && at < size_ && at + n > size_ && at + n - size_ < 512;
  refused_at_end_ = false;
  const bool fill = !retry && inside > 0 && at % 512 == 0 && n <= TSK_IMG_INFO_CACHE_LEN &&
                    (n == TSK_IMG_INFO_CACHE_LEN || at + n == size_);
  try {
    if (!_reader) throw std::runtime_error("ReaderImg ist geschlossen");
    if (fill) {
      const auto state = _reader->medium_state();
      if (state && !state->asked_once.within(at, inside).empty()) {
        refused_ = true;
        refused_at_end_ = at + n == size_;
        return -1;
      }
      if (_reader->known_unreadable(at, inside).empty()) {
        const std::optional<ByteView> tried = _reader->try_view(at, inside, buf_);
        if (!tried) {
          refused_ = true;
          refused_at_end_ = at + n == size_;
          return -1;
        }
        if (static_cast<std::int64_t>(tried->size()) == inside) {
          std::memcpy(buf, tried->data(), static_cast<std::size_t>(inside));
          if (inside < n) {
            ++past_end_reads_;
            std::memset(buf + inside, 0, static_cast<std::size_t>(n - inside));
          }
          return static_cast<ssize_t>(n);
        }
      }
    }
    SalvagedView got = pread_salvaged(*_reader, at, inside, buf_);
    if (structure_depth_ > 0) return serve_structure(at, n, inside, got, buf, !rounded_end);
    std::int64_t have = static_cast<std::int64_t>(got.data.size());
    if (!got.bad.empty()) have = got.bad.front().start - at;
    if (have > 0) std::memcpy(buf, got.data.data(), static_cast<std::size_t>(have));
    if (!got.bad.empty() || have < inside) {
      // An unreadable sector, or the medium's data ended early.
      if (have > 0) {
        note_gap(at + have, at + inside);
        ++unreadable_reads_;
        return static_cast<ssize_t>(have);
      }
      if (!got.bad.empty())
        throw OsError(got.bad.front().err, "nicht lesbarer Sektor bei Byte " + std::to_string(at));
      throw OsError(EIO, "keine Daten ab Byte " + std::to_string(at));
    }
    if (inside < n) {
      if (!rounded_end) ++past_end_reads_;
      std::memset(buf + inside, 0, static_cast<std::size_t>(n - inside));
    }
    return static_cast<ssize_t>(n);
  } catch (const std::exception& e) {
    ++unreadable_reads_;
    note_gap(at, at + inside);
    last_error_ = std::current_exception();
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("ReaderImg: %s (offset %" PRId64 ", %zu bytes)", e.what(),
                         static_cast<std::int64_t>(off), len);
  } catch (...) {
    ++unreadable_reads_;
    note_gap(at, at + inside);
    last_error_ = std::current_exception();
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("ReaderImg: read failed (offset %" PRId64 ")", static_cast<std::int64_t>(off));
  }
  return -1;
}

// The type check comes before the cast: an image opened by the library itself has no owner field
// behind its record, and yields null.
ReaderImg* ReaderImg::of(TSK_IMG_INFO* info) {
  if (!info || info->itype != TSK_IMG_TYPE_EXTERNAL) return nullptr;
  return reinterpret_cast<Ext*>(info)->owner;
}

ssize_t ReaderImg::tsk_read(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len) {
  return reinterpret_cast<Ext*>(img)->owner->serve(off, buf, len);
}

void ReaderImg::tsk_close(TSK_IMG_INFO* img) {
  auto* ext = reinterpret_cast<Ext*>(img);
  ReaderImg* owner = ext->owner;
  // Clearing info_ keeps the destructor from closing the image a second time.
  owner->info_ = nullptr;
  owner->close();
  tsk_img_free(img);
}

void ReaderImg::tsk_imgstat(TSK_IMG_INFO* img, FILE* out) {
  std::fprintf(out, "IMAGE FILE INFORMATION\n--------------------------------------------\n");
  std::fprintf(out, "Image Type: external (medium reader)\n");
  std::fprintf(out, "\nSize in bytes: %" PRId64 "\n", static_cast<std::int64_t>(img->size));
}

OpenedImage open_tsk_image(std::shared_ptr<MediumReader> reader) {
  OpenedImage out;
  auto img = std::make_unique<ReaderImg>(std::move(reader));
  out.reader = dynamic_cast<RawReader*>(img->reader());
  out.image = std::make_shared<TskImage>(std::move(img));
  return out;
}

OpenedImage open_tsk_image(const std::string& dev_path, std::shared_ptr<MediumState> medium) {
  // The reader's open error is the caller's.
  auto raw = std::make_shared<RawReader>(dev_path, std::move(medium));
  try {
    auto img = std::make_unique<ReaderImg>(raw);
    OpenedImage out;
    out.reader = raw.get();
    out.image = std::make_shared<TskImage>(std::move(img));
    return out;
  } catch (...) {
    raw->close();
  }
  raw.reset();
  tsk_error_reset();
  TSK_IMG_INFO* own = tsk_img_open_utf8_sing(dev_path.c_str(), TSK_IMG_TYPE_DETECT, 0);
  if (!own) {
    throw std::runtime_error("The Sleuth Kit kann " + dev_path + " nicht öffnen: " + tsk_text());
  }
  OpenedImage out;
  out.image = std::make_shared<TskImage>(own);
  return out;
}

namespace {

struct FsLabel {
  TSK_FS_TYPE_ENUM type;
  const char* label;
};

const FsLabel FS_LABELS[] = {
    {TSK_FS_TYPE_NTFS, "NTFS"},   {TSK_FS_TYPE_FAT12, "FAT12"}, {TSK_FS_TYPE_FAT16, "FAT16"},
    {TSK_FS_TYPE_FAT32, "FAT32"}, {TSK_FS_TYPE_EXFAT, "exFAT"}, {TSK_FS_TYPE_HFS, "HFS+"},
    {TSK_FS_TYPE_EXT2, "ext2"},   {TSK_FS_TYPE_EXT3, "ext3"},   {TSK_FS_TYPE_EXT4, "ext4"},
    {TSK_FS_TYPE_ISO9660, "ISO9660"},
    {TSK_FS_TYPE_APFS, "APFS"},
};

// The layout of the filesystem at `offset`, read by the program from its
// boot sector, or from a backup of it when that sector cannot be read.
std::optional<FsGeometry> read_geometry(MediumReader& reader, std::int64_t offset, std::int64_t area_end) {
  ReadBuffer buf;
  auto sector_at = [&](std::int64_t at) -> std::optional<Bytes> {
    try {
      SalvagedView got = pread_salvaged(reader, at, 512, buf);
      if (!got.bad.empty() || got.data.size() < 512) return std::nullopt;
      return Bytes(got.data.begin(), got.data.end());
    } catch (const MediumGone&) {
      throw;
    } catch (const OsError&) {
      return std::nullopt;
    }
  };
  auto block_at = [&](std::int64_t at) -> std::optional<Bytes> {
    try {
      SalvagedView got = pread_salvaged(reader, at, 1024, buf);
      if (!got.bad.empty() || got.data.size() < 1024) return std::nullopt;
      return Bytes(got.data.begin(), got.data.end());
    } catch (const MediumGone&) {
      throw;
    } catch (const OsError&) {
      return std::nullopt;
    }
  };
  const auto boot = sector_at(offset);
  if (boot)
    if (auto g = parse_boot_sector(*boot, offset, area_end)) return g;
  // ext2/3/4: the superblock 1024 bytes in, or its first backup.
  const auto sb = block_at(offset + 1024);
  if (sb)
    if (auto g = parse_ext_superblock(*sb, offset, offset + 1024, area_end)) return g;
  if (!sb) {
    for (std::int64_t at : ext_backup_candidates(offset, area_end)) {
      const auto copy = block_at(at);
      if (!copy) continue;
      if (auto g = parse_ext_superblock(*copy, offset, at, area_end); g && g->superblock_backup == at) return g;
    }
  }
  if (boot) return std::nullopt;
  for (std::int64_t at : backup_boot_candidates(offset, area_end)) {
    auto copy = sector_at(at);
    if (!copy) continue;
    auto g = parse_boot_sector(*copy, offset, area_end);
    if (!g) continue;
    // A backup only where its own kind keeps it.
    const auto copies = structure_copies(*g);
    for (const auto& c : copies)
      if (c.start == offset && c.copy == at) return g;
  }
  return std::nullopt;
}

// Opens the filesystem at byte `offset`, holding `img` for as long as the
// handle lives; null when the library cannot open one there. The copies of
// its structures are registered first, so that the library's first reads
// find them.
std::shared_ptr<TSK_FS_INFO> open_fs_at(const std::shared_ptr<TskImage>& img, std::int64_t offset, std::int64_t area_end,
                                        std::optional<FsGeometry>* geometry) {
  ReaderImg* ri = img->reader_img();
  const std::size_t copies_before = ri ? ri->copies_held() : 0;
  std::optional<FsGeometry> g;
  if (ri && ri->reader()) {
    try {
      g = read_geometry(*ri->reader(), offset, area_end);
    } catch (const MediumGone&) {
      g.reset();
    }
    if (g) ri->add_copies(structure_copies(*g));
  }
  tsk_error_reset();
  StructureReads structure(img->info());
  TSK_FS_INFO* fs = tsk_fs_open_img(img->info(), static_cast<TSK_OFF_T>(offset), TSK_FS_TYPE_DETECT);
  if (!fs) {
    if (ri) ri->drop_copies_from(copies_before);
    return nullptr;
  }
  // The program's reading of the boot sector must agree with the library's.
  if (g && !((g->kind == FsKind::ntfs) == (TSK_FS_TYPE_ISNTFS(fs->ftype) != 0) &&
             (g->kind == FsKind::ext) == (TSK_FS_TYPE_ISEXT(fs->ftype) != 0) &&
             (g->kind == FsKind::exfat) == (fs->ftype == TSK_FS_TYPE_EXFAT) &&
             (g->fat_family() == (TSK_FS_TYPE_ISFAT(fs->ftype) != 0)))) {
    if (ri) ri->drop_copies_from(copies_before);
    g.reset();
  }
  if (geometry) *geometry = g;
  return std::shared_ptr<TSK_FS_INFO>(fs, [keep = img](TSK_FS_INFO* f) { tsk_fs_close(f); });
}

}  // namespace

// Types without a label here get the library's own name, or their number as text if it has none.
std::string _fs_type_name(TSK_FS_TYPE_ENUM ftype) {
  for (const auto& row : FS_LABELS)
    if (row.type == ftype) return row.label;
  const char* name = tsk_fs_type_toname(ftype);
  if (name && *name) return name;
  return std::to_string(static_cast<unsigned long long>(ftype));
}

OpenedFilesystems _open_filesystems(const std::shared_ptr<TskImage>& img, bool* met_unreadable) {
  OpenedFilesystems out;
  if (!img || !img->info()) return out;
  ImgReadWatch watch(img->info());
  struct Tell {
    bool* to;
    const ImgReadWatch& watch;
    ~Tell() {
      if (to) *to = watch.met_unreadable();
    }
  } tell{met_unreadable, watch};
  const auto medium_end = static_cast<std::int64_t>(img->info()->size);
  std::optional<FsGeometry> g;
  if (auto fs = open_fs_at(img, 0, medium_end, &g)) {
    out.filesystems.push_back({0, std::move(fs), medium_end, g});
    return out;
  }
  tsk_error_reset();
  StructureReads structure(img->info());
  TSK_VS_INFO* vs = tsk_vs_open(img->info(), 0, TSK_VS_TYPE_DETECT);
  if (!vs) return out;
  std::unique_ptr<TSK_VS_INFO, void (*)(TSK_VS_INFO*)> vs_hold(vs, tsk_vs_close);
  const std::int64_t bsize = vs->block_size;
  for (TSK_PNUM_T i = 0; i < vs->part_count; ++i) {
    const TSK_VS_PART_INFO* part = tsk_vs_part_get(vs, i);
    if (!part) break;  // listing failed: keep what was opened
    if (part->flags != TSK_VS_PART_FLAG_ALLOC) continue;
    // Partition values come from the medium: keep the byte offsets in range.
    std::int64_t start = 0, len = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(part->start), bsize, &start) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(part->len), bsize, &len) || start < 0 || len < 0)
      continue;
    std::int64_t end = 0;
    if (__builtin_add_overflow(start, len, &end)) end = INT64_MAX;
    if (auto fs = open_fs_at(img, start, std::min(end, medium_end), &g))
      out.filesystems.push_back({start, std::move(fs), end, g});
    else
      out.failed.push_back({start, end});
  }
  return out;
}

}  // namespace pixelfund
