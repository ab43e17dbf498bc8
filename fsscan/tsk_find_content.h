// The content of a filesystem find, mapped while the scan walks: its runs of
// blocks on the medium (media/fs_content.h), its resident data, or, where
// neither can be told, the way back to the library by its metadata address.
// Only in builds with The Sleuth Kit (PIXELFUND_HAVE_TSK).
#pragma once

#include "fsscan/sleuthkit.h"

#if PIXELFUND_HAVE_TSK

#include <tsk/libtsk.h>

#include <cstdint>
#include <memory>

#include "fsscan/tsk_image.h"
#include "media/fs_content.h"

namespace pixelfund {

// The finds of one filesystem: the image (with the reader under it) and the
// filesystem handle, held for as long as a find holds the volume.
class TskVolume final : public FsVolume {
 public:
  TskVolume(std::shared_ptr<TskImage> image, std::shared_ptr<TSK_FS_INFO> fs)
      : image_(std::move(image)), fs_(std::move(fs)) {}
  MediumReader* medium() const override;
  // Opens the file by its address and reads it through the library. Raises
  // OsError(EIO) when the library fails, when the range lies partly behind
  // the end of a cut-short medium, and when a read under it met an
  // unreadable sector in the file's data (the library would give zeros
  // there).
  Bytes read_file(std::uint64_t addr, std::int64_t off, std::int64_t n) override;
  TSK_FS_INFO* fs() const { return fs_.get(); }

 private:
  std::shared_ptr<TskImage> image_;
  std::shared_ptr<TSK_FS_INFO> fs_;
};

struct MappedContent {
  FsContent content;
  // The size the find is listed at: its metadata's size, cut to what its
  // runs hold where they hold less (a size the filesystem cannot hold).
  std::int64_t size = 0;
  // The content may not be what the file held: its size was cut, its run
  // list was read over unreadable sectors (its end then guessed, as the
  // library guesses a deleted FAT file's clusters), or its runs hold
  // sectors already known to be unreadable.
  bool in_doubt = false;
};

// Maps the content of `file` (listed with `size` bytes) on `volume`. A
// size larger than the filesystem is cut in the file's metadata before its
// runs are loaded (the library would map every block of it).
// `runs_unreadable`: the run list was loaded before, over sectors the
// library got as zeros.
MappedContent map_content(const std::shared_ptr<TskVolume>& volume, TSK_FS_FILE* file, std::int64_t size,
                          bool runs_unreadable = false);

}  // namespace pixelfund

#endif  // PIXELFUND_HAVE_TSK
