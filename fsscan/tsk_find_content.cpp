#include "fsscan/tsk_find_content.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "fsscan/fs_geometry.h"
#include "media/errors.h"

namespace pixelfund {

namespace {

using TskFile = std::unique_ptr<TSK_FS_FILE, void (*)(TSK_FS_FILE*)>;

// True when part of [off, off + n) of the file lies in blocks behind the end
// of a cut-short medium: the library hands out zeros for those.
bool past_medium_end(TSK_FS_FILE* file, std::int64_t off, std::int64_t n) {
  const TSK_FS_INFO* fs = file->fs_info;
  if (!fs || fs->last_block_act >= fs->last_block || fs->block_size == 0) return false;
  const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file);
  if (!attr || !(attr->flags & TSK_FS_ATTR_NONRES)) return false;
  const auto last = static_cast<std::int64_t>(fs->last_block_act);
  const auto bs = static_cast<std::int64_t>(fs->block_size);
  for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run; run = run->next) {
    if (run->flags & (TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_FILLER)) continue;
    const auto addr = static_cast<std::int64_t>(run->addr);
    const auto len = static_cast<std::int64_t>(run->len);
    const auto start = static_cast<std::int64_t>(run->offset);
    if (len <= 0 || addr + len - 1 <= last) continue;
    const std::int64_t gone = (addr > last ? start : start + (last + 1 - addr)) * bs;
    const std::int64_t end = (start + len) * bs;
    if (gone < off + n && off < end) return true;
  }
  return false;
}

// The byte ranges of the medium that hold [off, off + n) of the file's
// content, from the data runs of its content attribute; none where they
// cannot be told so (data kept in the metadata record, compressed or
// encrypted data, runs not loaded, a leading skip).
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> content_ranges(TSK_FS_FILE* file, std::int64_t off,
                                                                                  std::int64_t n) {
  const TSK_FS_INFO* fs = file->fs_info;
  const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file);
  tsk_error_reset();
  if (!fs || fs->block_size == 0 || !attr || !(attr->flags & TSK_FS_ATTR_NONRES) ||
      (attr->flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC)) || attr->nrd.skiplen != 0)
    return std::nullopt;
  const auto bs = static_cast<std::int64_t>(fs->block_size);
  const auto base = static_cast<std::int64_t>(fs->offset);
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run; run = run->next) {
    if (run->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) return std::nullopt;
    if (run->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) continue;  // no bytes on the medium
    std::int64_t first = 0, len = 0, addr = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(run->offset), bs, &first) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(run->len), bs, &len) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(run->addr), bs, &addr) ||
        __builtin_add_overflow(addr, base, &addr) || first > INT64_MAX - len || addr > INT64_MAX - len)
      return std::nullopt;
    const std::int64_t s = std::max(first, off), e = std::min(first + len, off + n);
    if (s < e) out.emplace_back(addr + (s - first), addr + (e - first));
  }
  return out;
}

void add_run(std::vector<ContentRun>& runs, std::int64_t start, std::int64_t len) {
  if (len <= 0) return;
  if (!runs.empty()) {
    ContentRun& last = runs.back();
    const bool hole = start == ContentRun::HOLE_RUN;
    if (hole ? last.start == ContentRun::HOLE_RUN
             : last.start != ContentRun::HOLE_RUN && last.start + last.len == start) {
      last.len += len;
      return;
    }
  }
  runs.push_back({start, len});
}

// Where cluster 2 of a FAT or exFAT filesystem begins and how long a cluster
// is, in the filesystem's blocks (its sectors), from its boot sector; none
// when it cannot be read or makes no sense.
struct ClusterGeometry {
  std::int64_t first = 0;
  std::int64_t blocks = 0;
};

std::optional<ClusterGeometry> cluster_geometry(TSK_FS_INFO* fs) {
  std::uint8_t b[512];
  tsk_error_reset();
  if (tsk_fs_read(fs, 0, reinterpret_cast<char*>(b), sizeof b) != static_cast<ssize_t>(sizeof b)) {
    tsk_error_reset();
    return std::nullopt;
  }
  const auto bs = static_cast<std::int64_t>(fs->block_size);
  const auto blocks = static_cast<std::int64_t>(std::min<TSK_DADDR_T>(fs->block_count, INT64_MAX / 2));
  if (bs <= 0 || blocks > INT64_MAX / bs) return std::nullopt;
  const std::optional<FsGeometry> g = parse_boot_sector(ByteView(b, sizeof b), 0, blocks * bs);
  if (!g || !g->fat_family() || g->sector != bs || g->cluster % bs != 0) return std::nullopt;
  return ClusterGeometry{g->heap_start / bs, g->cluster / bs};
}

// The start block of a FAT or exFAT file's first cluster, from its
// directory entry (kept in the metadata's content); none without one.
std::optional<std::int64_t> first_cluster_block(TSK_FS_INFO* fs, const TSK_FS_META* meta) {
  if (!meta->content_ptr || meta->content_len < sizeof(TSK_DADDR_T)) return std::nullopt;
  const auto cluster = static_cast<std::int64_t>(static_cast<const TSK_DADDR_T*>(meta->content_ptr)[0] & 0x0FFFFFFF);
  if (cluster < 2) return std::nullopt;
  const std::optional<ClusterGeometry> g = cluster_geometry(fs);
  if (!g) return std::nullopt;
  return g->first + (cluster - 2) * g->blocks;
}

}  // namespace

MediumReader* TskVolume::medium() const {
  ReaderImg* ri = image_ ? image_->reader_img() : nullptr;
  return ri ? ri->reader() : nullptr;
}

Bytes TskVolume::read_file(std::uint64_t addr, std::int64_t off, std::int64_t n) {
  TSK_FS_INFO* fs = fs_.get();
  tsk_error_reset();
  TskFile file(tsk_fs_file_open_meta(fs, nullptr, static_cast<TSK_INUM_T>(addr)), tsk_fs_file_close);
  if (!file || !file->meta) throw OsError(EIO, "Datei " + std::to_string(addr) + " nicht lesbar: " + tsk_text());
  if (off < 0 || n <= 0) return {};
  const std::int64_t size = static_cast<std::int64_t>(file->meta->size);
  if (off >= size) return {};
  const std::int64_t want = std::min(n, size - off);
  if (past_medium_end(file.get(), off, want))
    throw OsError(EIO, "Datei " + std::to_string(addr) + " reicht über das Ende des Mediums");
  Bytes out(static_cast<std::size_t>(want));
  std::int64_t got = 0;
  while (got < want) {
    // The library gives zeros of a full read where a read under it failed
    // or ran past the end of the medium: such a read fails here. Its cache
    // reads 64 KiB from the sector it needs, so a read under it may meet an
    // unreadable sector behind the bytes this read wants: the read fails
    // only when the bytes missed lie in the file's own data for the range
    // asked (every missed byte counts where the data runs do not tell).
    const auto wanted = content_ranges(file.get(), off + got, want - got);
    tsk_error_reset();
    ImgReadWatch watch(fs->img_info);
    const ssize_t r = tsk_fs_file_read(file.get(), static_cast<TSK_OFF_T>(off + got),
                                       reinterpret_cast<char*>(out.data() + got), static_cast<size_t>(want - got),
                                       TSK_FS_FILE_READ_FLAG_NONE);
    if (wanted ? watch.missed(*wanted) : watch.met_unreadable())
      throw OsError(EIO, "Lesefehler: nicht lesbarer Sektor");
    if (watch.ran_past_end()) throw OsError(EIO, "Lesefehler: Daten hinter dem Ende des Mediums");
    if (r < 0) throw OsError(EIO, "Lesefehler: " + tsk_text());
    if (r == 0) break;
    got += r;
  }
  out.resize(static_cast<std::size_t>(got));
  return out;
}

MappedContent map_content(const std::shared_ptr<TskVolume>& volume, TSK_FS_FILE* file, std::int64_t size,
                          bool runs_unreadable) {
  MappedContent m;
  m.size = size;
  m.content.volume = volume;
  if (!file || !file->meta) return m;
  TSK_FS_INFO* fs = volume->fs();
  m.content.addr = static_cast<std::uint64_t>(file->meta->addr);
  m.content.kind = ContentKind::library;
  const auto bs = static_cast<std::int64_t>(fs->block_size);
  const auto base = static_cast<std::int64_t>(fs->offset);
  // The blocks the filesystem can address.
  const auto blocks = static_cast<std::int64_t>(std::min<TSK_DADDR_T>(fs->block_count, INT64_MAX / 2));
  if (bs <= 0 || blocks <= 0 || blocks > INT64_MAX / bs) return m;
  if (size > blocks * bs) {
    // A size the filesystem cannot hold. The library would map every block
    // of it (holes of a crafted inode, slowly): this copy of the metadata is
    // cut to the filesystem's size first.
    size = blocks * bs;
    m.size = size;
    m.in_doubt = true;
    file->meta->size = static_cast<TSK_OFF_T>(size);
  }
  // The run list comes from structures of the filesystem (the FAT, an MFT
  // record, an inode's block map): the library's reads of them are watched.
  tsk_error_reset();
  ImgReadWatch watch(fs->img_info);
  const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file);
  const bool list_in_doubt = watch.failed() || runs_unreadable;
  if (list_in_doubt) m.in_doubt = true;
  std::vector<ContentRun> runs;
  if (!attr) {
    tsk_error_reset();
    // The FAT could not give the file's clusters: they are taken to follow
    // each other from its first one (below). Otherwise read through the
    // library, whose read then fails and marks the copy.
    const std::optional<std::int64_t> first =
        list_in_doubt && TSK_FS_TYPE_ISFAT(fs->ftype) ? first_cluster_block(fs, file->meta) : std::nullopt;
    if (!first || *first >= blocks) return m;
    runs.push_back({base + *first * bs, bs});
  }
  if (attr && !(attr->flags & TSK_FS_ATTR_NONRES)) {
    // Data kept in the metadata record.
    const auto have = std::clamp<std::int64_t>(static_cast<std::int64_t>(attr->rd.buf_size), 0,
                                               std::max<std::int64_t>(static_cast<std::int64_t>(attr->size), 0));
    m.content.kind = ContentKind::resident;
    m.content.resident.assign(attr->rd.buf, attr->rd.buf + std::min(have, size));
    if (size > have) {
      m.size = have;
      m.in_doubt = true;
    }
    return m;
  }
  // Compressed, encrypted or sparse data (NTFS) and data behind its valid
  // length are read by the library, which knows how; never more than the
  // filesystem holds.
  const bool sparse = TSK_FS_TYPE_ISNTFS(fs->ftype) && (attr ? attr->flags & TSK_FS_ATTR_SPARSE : 0);
  if (attr && ((attr->flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC)) || sparse || attr->nrd.skiplen != 0 ||
               attr->nrd.initsize < std::min<TSK_OFF_T>(attr->size, size))) {
    return m;
  }
  std::int64_t covered = runs.empty() ? 0 : runs.back().len;  // bytes of content the runs give
  bool cut = false;  // a run reached past the filesystem
  for (const TSK_FS_ATTR_RUN* run = attr ? attr->nrd.run : nullptr; run && covered < size && !cut; run = run->next) {
    // A gap in the list, or a part the library could not tell: the content
    // is known up to here.
    if (run->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) break;
    if (static_cast<std::int64_t>(run->offset) != covered / bs) break;
    auto len = static_cast<std::int64_t>(std::min<TSK_DADDR_T>(run->len, static_cast<TSK_DADDR_T>(blocks)));
    if (run->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) {
      len = std::min(len, blocks);
      add_run(runs, ContentRun::HOLE_RUN, len * bs);
      covered += len * bs;
      continue;
    }
    const auto addr = static_cast<std::int64_t>(run->addr);
    if (addr < 0 || addr >= blocks) break;
    if (len > blocks - addr) {
      len = blocks - addr;
      cut = true;
    }
    add_run(runs, base + addr * bs, len * bs);
    covered += len * bs;
  }
  if (covered < size && list_in_doubt && TSK_FS_TYPE_ISFAT(fs->ftype) && !runs.empty() &&
      runs.back().start != ContentRun::HOLE_RUN) {
    // The FAT could not be read where it tells the file's clusters: the
    // library gave the clusters up to there. The rest is taken to follow
    // on, as the library takes a deleted file's clusters when the FAT says
    // nothing of them, as far as the filesystem reaches.
    ContentRun& last = runs.back();
    const std::int64_t fs_end = base + blocks * bs;
    const std::int64_t more = std::min((size - covered + bs - 1) / bs * bs, fs_end - (last.start + last.len));
    if (more > 0) {
      last.len += more;
      covered += more;
    }
  }
  // A hole at the end holds nothing of the file: a size behind its last
  // block is one its blocks do not hold.
  while (!runs.empty() && runs.back().start == ContentRun::HOLE_RUN) {
    covered -= runs.back().len;
    runs.pop_back();
  }
  if (covered < size) {
    // A size the filesystem cannot hold: the find is as long as its runs.
    m.size = covered;
    m.in_doubt = true;
  }
  // Sectors of the content already known to be unreadable, or content
  // behind the end of a cut-short medium. Only the bytes up to the find's
  // size count: the rest of its last block holds nothing of it.
  if (MediumReader* r = volume->medium()) {
    std::int64_t pos = 0;
    for (const ContentRun& run : runs) {
      if (pos >= m.size) break;
      const std::int64_t used = std::min(run.len, m.size - pos);
      pos += run.len;
      if (run.start == ContentRun::HOLE_RUN) continue;
      if (run.start + used > r->size() || !r->known_unreadable(run.start, used).empty()) m.in_doubt = true;
    }
  }
  runs.shrink_to_fit();
  m.content.runs = std::move(runs);
  m.content.kind = ContentKind::runs;
  return m;
}

}  // namespace pixelfund
