#include "imaging/jpeg_rows.h"

#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>

#include "imaging/decode.h"
#include "media/tables.h"

namespace pixelfund {
namespace {

// libjpeg reports an error it cannot go on from through error_exit, which
// must not return: it jumps back to decode_jpeg_rows.
struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorManager*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings (damaged data, data ending early) and trace messages: the
// picture is decoded as far as it goes, nothing is printed.
void on_message(j_common_ptr, int) {}

bool rgb_by_itself(const jpeg_decompress_struct& c) {
  switch (c.jpeg_color_space) {
    case JCS_GRAYSCALE:
      return c.num_components == 1;
    case JCS_YCbCr:
    case JCS_RGB:
      return c.num_components == 3;
    default:
      return false;
  }
}

}  // namespace

bool decode_jpeg_rows(ByteView data, int shrink, const JpegRowSink& sink) {
  // Everything that must survive a jump back lives in memory that the
  // jump does not touch: the decompressor, its error manager and the rows
  // libjpeg allocates itself.
  jpeg_decompress_struct c{};
  ErrorManager err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    throw DecodeError(std::string(group_label(SigGroup::jpg)) + ": " + err.message);
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&c, TRUE);
  if (!rgb_by_itself(c)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  c.out_color_space = JCS_RGB;
  c.scale_num = 1;
  c.scale_denom = static_cast<unsigned>(shrink == 2 || shrink == 4 || shrink == 8 ? shrink : 1);
  jpeg_start_decompress(&c);
  constexpr JDIMENSION kRows = 16;
  JSAMPARRAY rows = (*c.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE,
                                           c.output_width * 3, kRows);
  try {
    sink.start(static_cast<int>(c.output_width), static_cast<int>(c.output_height));
    while (c.output_scanline < c.output_height) {
      JDIMENSION n = jpeg_read_scanlines(&c, rows, kRows);
      for (JDIMENSION i = 0; i < n; ++i) sink.row(rows[i]);
    }
  } catch (...) {
    jpeg_destroy_decompress(&c);
    throw;
  }
  // Every row is there: what follows the picture is not read.
  jpeg_destroy_decompress(&c);
  return true;
}

}  // namespace pixelfund
