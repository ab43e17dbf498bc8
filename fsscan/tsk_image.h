// The Sleuth Kit image whose size and reads the program serves from a
// MediumReader (library image type TSK_IMG_TYPE_EXTERNAL). Only in builds
// with The Sleuth Kit (PIXELFUND_HAVE_TSK).
#pragma once

#include "fsscan/sleuthkit.h"

#if PIXELFUND_HAVE_TSK

#include <tsk/libtsk.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fsscan/fs_geometry.h"
#include "media/reader.h"

namespace pixelfund {

// The library's text of its last error on this thread ("" when it has none).
inline std::string tsk_text() {
  const char* e = tsk_error_get();
  return e ? e : "";
}

class StructureReads;

class ReaderImg {
 public:
  // Keeps `reader` in _reader, then registers the image with the library;
  // its size is get_size(). Throws std::runtime_error when the library
  // refuses the image.
  explicit ReaderImg(std::shared_ptr<MediumReader> reader);
  // Releases the library image and, when still open, closes the reader.
  ~ReaderImg();
  ReaderImg(const ReaderImg&) = delete;
  ReaderImg& operator=(const ReaderImg&) = delete;

  // The library's handle, for tsk_vs_open / tsk_fs_open_img and friends.
  TSK_IMG_INFO* info() const { return info_; }

  // Structure reads. While a StructureReads guard is held (the library reads
  // a filesystem's boot sector, FAT, folders, inode tables or MFT), a read
  // that meets an unreadable sector gets it from the filesystem's second
  // copy where one is registered (add_copies), and else as zeros: the
  // library then lists every readable entry of a folder, as it does on a
  // copy of the medium with those sectors zero-filled. Each zero-filled
  // range is noted as a gap (ImgReadWatch sees it) and in zero_filled().
  // Outside a guard (a file's content) a read never gets zeros for an
  // unreadable sector, and the library's cache forgets what a structure
  // read got as zeros when the guard ends.
  void add_copies(const std::vector<StructureCopy>& copies);
  std::size_t copies_held() const { return copies_.size(); }
  void drop_copies_from(std::size_t first) {
    if (first < copies_.size()) copies_.resize(first);
  }
  // The ranges handed to the library as zeros, merged and ascending (the
  // first FILLED_KEPT of them; zero_filled_whole() says whether all are),
  // and the bytes that came from a copy in place of an unreadable sector.
  static constexpr std::size_t FILLED_KEPT = 65536;
  struct Gap;
  const std::vector<Gap>& zero_filled() const { return filled_; }
  bool zero_filled_whole() const { return filled_whole_; }
  std::int64_t zero_filled_count() const { return filled_count_; }
  std::int64_t bytes_from_copies() const { return copied_bytes_; }

  // Exactly `size` bytes at `offset`: the reader's pread, zero bytes added
  // after the medium's end. Read errors of the reader are raised.
  Bytes read(std::int64_t offset, std::int64_t size);

  // The image behind the library's handle, when it is a ReaderImg.
  static ReaderImg* of(TSK_IMG_INFO* info);

  // The library's cache reads blocks of 64 KiB from the sector it needs.
  // Such a block that fails, or that holds sectors a failed read has asked
  // once and nobody has read alone since (MediumState::asked_once), is
  // refused without a search: the library then asks for just the bytes it
  // needs, and only those are searched, sector by sector where they were
  // asked once. What the failed read asked beyond them stays in asked_once,
  // so that whoever reads it later (the library, a find's reader) asks each
  // of those sectors alone and none a third time.

  // The library's reads that could not be served as asked: a read that met
  // an unreadable sector (it gets the bytes before it, or fails), and a read
  // that ran past the end of the medium (it gets zeros there). The library
  // may turn either into zeros of a full read, so whoever needs the bytes
  // compares these counts before and after the library's call.
  std::int64_t unreadable_reads() const { return unreadable_reads_; }
  std::int64_t past_end_reads() const { return past_end_reads_; }

  // The bytes of the medium that reads of the library asked for and did not
  // get: behind the end of a read cut short at an unreadable sector, or all
  // of a read that failed. The library's own cache asks for 64 KiB from the
  // sector it needs, so a gap need not hold a byte the library wanted; whoever
  // knows which bytes were wanted compares them with the gaps of its call.
  // Numbered in order; the latest GAPS_KEPT are kept.
  struct Gap {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  static constexpr std::size_t GAPS_KEPT = 4096;
  std::int64_t gaps_seen() const { return gaps_seen_; }
  // The gaps numbered from `first` on; false when some of them are no
  // longer kept.
  bool gaps_since(std::int64_t first, std::vector<Gap>& out) const;
  std::int64_t get_size() const { return size_; }

  // Closes the reader once (a RawReader's descriptor is released, and the
  // image lets go of it); later calls do nothing. Reads through the library
  // fail afterwards.
  void close();
  bool closed() const { return !_reader; }

  // The reader under the image (null once closed).
  MediumReader* reader() const { return _reader.get(); }

  // The latest reader error the library got as a failed read, if any.
  std::exception_ptr last_read_error() const { return last_error_; }

 private:
  friend class StructureReads;
  struct Ext;
  static ssize_t tsk_read(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len);
  static void tsk_close(TSK_IMG_INFO* img);
  static void tsk_imgstat(TSK_IMG_INFO* img, FILE* out);
  ssize_t serve(TSK_OFF_T off, char* buf, size_t len);
  // `count_end`: whether zeros behind the end of the medium count as a read
  // past its end.
  ssize_t serve_structure(std::int64_t at, std::int64_t n, std::int64_t inside, const SalvagedView& got, char* buf,
                          bool count_end);
  // What of [start, end) (at `dst` + start) the copies give; the rest.
  std::vector<std::pair<std::int64_t, std::int64_t>> from_copies(std::int64_t start, std::int64_t end,
                                                                 std::uint8_t* dst);
  void note_gap(std::int64_t start, std::int64_t end);
  void note_filled(std::int64_t start, std::int64_t end);
  // Drops the library's cached blocks that overlap gaps from number `first` on.
  void forget_cached_gaps(std::int64_t first);

  std::shared_ptr<MediumReader> _reader;
  std::int64_t size_ = 0;
  TSK_IMG_INFO* info_ = nullptr;
  ReadBuffer buf_;
  std::exception_ptr last_error_;
  std::int64_t unreadable_reads_ = 0;
  std::int64_t past_end_reads_ = 0;
  std::vector<Gap> gaps_;  // ring of GAPS_KEPT, gap k at k % GAPS_KEPT
  std::int64_t gaps_seen_ = 0;
  int structure_depth_ = 0;
  std::vector<StructureCopy> copies_;
  ReadBuffer copy_buf_;
  std::vector<Gap> filled_;
  bool filled_whole_ = true;
  std::int64_t filled_count_ = 0;
  std::int64_t copied_bytes_ = 0;
  // A block of the library's cache was refused: the library's next read is
  // its own read of the bytes it needs, which is served.
  bool refused_ = false;
  bool refused_at_end_ = false;
};

// Marks the library calls in its scope as structure reads of the image (see
// ReaderImg); nests. Without a ReaderImg it does nothing.
class StructureReads {
 public:
  explicit StructureReads(TSK_IMG_INFO* info);
  ~StructureReads();
  StructureReads(const StructureReads&) = delete;
  StructureReads& operator=(const StructureReads&) = delete;

 private:
  ReaderImg* img_;
  std::int64_t first_gap_ = 0;
};

// Watches the reads of one call into the library: whether any of them met
// an unreadable sector or the end of the medium. Without a ReaderImg (the
// library's own image of the path) nothing is seen.
class ImgReadWatch {
 public:
  explicit ImgReadWatch(TSK_IMG_INFO* info) : img_(ReaderImg::of(info)) {
    if (img_) {
      unreadable_ = img_->unreadable_reads();
      past_end_ = img_->past_end_reads();
      gaps_ = img_->gaps_seen();
    }
  }
  bool met_unreadable() const { return img_ && img_->unreadable_reads() != unreadable_; }
  bool ran_past_end() const { return img_ && img_->past_end_reads() != past_end_; }
  bool failed() const { return met_unreadable() || ran_past_end(); }
  // Whether a read under the call missed a byte of the medium's ranges
  // `wanted` ([start, end) pairs): a gap since the watch began overlaps one
  // (also when the gaps are no longer all kept).
  bool missed(const std::vector<std::pair<std::int64_t, std::int64_t>>& wanted) const;

 private:
  ReaderImg* img_;
  std::int64_t unreadable_ = 0;
  std::int64_t past_end_ = 0;
  std::int64_t gaps_ = 0;
};

// The image a scan hands to the library: a ReaderImg over the program's own
// reader, or (when the library would not take that) the library's own image
// of the path. Closing it (on destruction) closes its reader as well.
class TskImage {
 public:
  explicit TskImage(std::unique_ptr<ReaderImg> img) : reader_img_(std::move(img)) {}
  // Takes ownership of an image the library opened itself.
  explicit TskImage(TSK_IMG_INFO* own) : own_(own) {}
  ~TskImage() {
    reader_img_.reset();
    if (own_) tsk_img_close(own_);
  }
  TskImage(const TskImage&) = delete;
  TskImage& operator=(const TskImage&) = delete;

  TSK_IMG_INFO* info() const { return reader_img_ ? reader_img_->info() : own_; }
  // The ReaderImg, or null for the library's own image.
  ReaderImg* reader_img() const { return reader_img_.get(); }

 private:
  std::unique_ptr<ReaderImg> reader_img_;
  TSK_IMG_INFO* own_ = nullptr;
};

// Result of open_tsk_image: the image and the RawReader under it (null when
// the library opened the path itself). The image owns the reader; callers
// never close it.
struct OpenedImage {
  std::shared_ptr<TskImage> image;
  RawReader* reader = nullptr;
};

// Opens the medium at `dev_path` for the library: a ReaderImg over a new
// RawReader. The reader's open error (OsError) reaches the caller; when the
// ReaderImg cannot be made, the reader is closed and the library opens the
// path itself (its failure raises std::runtime_error with the library's text).
OpenedImage open_tsk_image(const std::string& dev_path, std::shared_ptr<MediumState> medium = nullptr);

// The same with a reader already open (tests, in-memory media).
OpenedImage open_tsk_image(std::shared_ptr<MediumReader> reader);

// Short label of a filesystem type ("FAT16", "ext4", "HFS+" ...); a type
// value the table does not know gives the library's name for it, or its
// number.
std::string _fs_type_name(TSK_FS_TYPE_ENUM ftype);

// One opened filesystem: its byte offset on the medium and the library's
// handle. The handle keeps its image alive, and closes the filesystem when
// the last holder goes.
struct OpenedFs {
  std::int64_t offset = 0;
  std::shared_ptr<TSK_FS_INFO> fs;
  // Exclusive end of the area it lies in: its partition's end, or the
  // medium's size for the filesystem at byte 0.
  std::int64_t end = 0;
  // Its layout as the program reads it from the boot sector (FAT family,
  // exFAT, NTFS), when it could.
  std::optional<FsGeometry> geometry;
};

// Byte range [start, end) of an allocated partition whose filesystem the
// library cannot read.
struct FailedRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const FailedRange&) const = default;
};

struct OpenedFilesystems {
  std::vector<OpenedFs> filesystems;
  std::vector<FailedRange> failed;
};

// Every filesystem the library can open on `img`: the one at byte 0, or
// else that of every allocated partition (partitions it cannot read go to
// `failed`). A medium with neither gives two empty lists. The library reads
// the boot sectors and partition tables as structures (StructureReads), and
// the copies of each filesystem's structures are registered with the image
// before the library opens it. `met_unreadable`, when given, tells whether
// an unreadable sector was handed to the library as zeros on the way.
OpenedFilesystems _open_filesystems(const std::shared_ptr<TskImage>& img, bool* met_unreadable = nullptr);

}  // namespace pixelfund

#endif  // PIXELFUND_HAVE_TSK
