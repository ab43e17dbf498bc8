#include "fsscan/tsk_image.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

// Allocation of an image record for an image type of our own: exported by
// libtsk for external image types (it zero-fills the record, sets its tag
// and readies its cache lock) but declared only in the library's internal
// headers.
extern "C" {
void* tsk_img_malloc(size_t len);
void tsk_img_free(void* ptr);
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
  if (!ext) throw std::runtime_error(std::string("tsk_img_malloc: ") + tsk_error_get());
  ext->owner = this;
  info_ = tsk_img_open_external(ext, static_cast<TSK_OFF_T>(size_), 0, &ReaderImg::tsk_read,
                                &ReaderImg::tsk_close, &ReaderImg::tsk_imgstat);
  if (!info_) {
    std::string err = tsk_error_get() ? tsk_error_get() : "";
    tsk_img_free(ext);
    throw std::runtime_error("tsk_img_open_external: " + err);
  }
}

ReaderImg::~ReaderImg() {
  if (info_) tsk_img_close(info_);  // calls tsk_close, which frees the record
  close();
}

void ReaderImg::close() {
  if (!_reader) return;
  if (auto* raw = dynamic_cast<RawReader*>(_reader.get())) raw->close();
  _reader.reset();
}

Bytes ReaderImg::read(std::int64_t offset, std::int64_t size) {
  if (size <= 0) return {};
  if (!_reader) throw std::runtime_error("ReaderImg ist geschlossen");
  Bytes data = _reader->pread(offset, size);
  if (static_cast<std::int64_t>(data.size()) < size) data.resize(static_cast<std::size_t>(size), 0);
  return data;
}

ssize_t ReaderImg::serve(TSK_OFF_T off, char* buf, size_t len) {
  if (len == 0) return 0;
  try {
    if (!_reader) throw std::runtime_error("ReaderImg ist geschlossen");
    std::int64_t n = static_cast<std::int64_t>(std::min<size_t>(len, SSIZE_MAX));
    ByteView got = _reader->pread_view(off, n, buf_);
    std::size_t have = std::min(got.size(), static_cast<std::size_t>(n));
    if (have) std::memcpy(buf, got.data(), have);
    std::memset(buf + have, 0, static_cast<std::size_t>(n) - have);
    return static_cast<ssize_t>(n);
  } catch (const std::exception& e) {
    last_error_ = std::current_exception();
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("ReaderImg: %s (offset %" PRId64 ", %zu bytes)", e.what(),
                         static_cast<std::int64_t>(off), len);
  } catch (...) {
    last_error_ = std::current_exception();
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("ReaderImg: read failed (offset %" PRId64 ")", static_cast<std::int64_t>(off));
  }
  return -1;
}

ssize_t ReaderImg::tsk_read(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len) {
  return reinterpret_cast<Ext*>(img)->owner->serve(off, buf, len);
}

void ReaderImg::tsk_close(TSK_IMG_INFO* img) {
  auto* ext = reinterpret_cast<Ext*>(img);
  ReaderImg* owner = ext->owner;
  owner->info_ = nullptr;
  owner->close();
  tsk_img_free(img);
}

void ReaderImg::tsk_imgstat(TSK_IMG_INFO* img, FILE* out) {
  std::fprintf(out, "IMAGE FILE INFORMATION\n--------------------------------------------\n");
  std::fprintf(out, "Image Type: external (medium reader)\n");
  std::fprintf(out, "\nSize in bytes: %" PRId64 "\n", static_cast<std::int64_t>(img->size));
}

}  // namespace pixelfund
