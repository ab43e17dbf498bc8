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

#include "media/reader.h"

namespace pixelfund {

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

  // Exactly `size` bytes at `offset`: the reader's pread, zero bytes added
  // after the medium's end. Read errors of the reader are raised.
  Bytes read(std::int64_t offset, std::int64_t size);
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
  struct Ext;
  static ssize_t tsk_read(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len);
  static void tsk_close(TSK_IMG_INFO* img);
  static void tsk_imgstat(TSK_IMG_INFO* img, FILE* out);
  ssize_t serve(TSK_OFF_T off, char* buf, size_t len);

  std::shared_ptr<MediumReader> _reader;
  std::int64_t size_ = 0;
  TSK_IMG_INFO* info_ = nullptr;
  ReadBuffer buf_;
  std::exception_ptr last_error_;
};

}  // namespace pixelfund

#endif  // PIXELFUND_HAVE_TSK
