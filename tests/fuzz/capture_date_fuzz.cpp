// Fuzz target for the capture date of a find: any input, read as one find
// through a read callback that keeps to the find's size, must give none or a
// well-formed date; no exception may leave, since the callback never fails.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "imaging/capture_date.h"
#include "media/reader.h"

using namespace pixelfund;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  const ReadFn read = [&](std::int64_t o, std::int64_t want) {
    if (o < 0) std::abort();  // offsets come from unsigned fields
    const std::int64_t k = std::max<std::int64_t>(0, std::min(want, n - o));
    if (k == 0) return Bytes{};
    return Bytes(data + o, data + o + k);
  };
  const CaptureDate d = exif_datetime(read, n);
  if (d) {
    if (d->size() != 19) std::abort();
    for (std::size_t i = 0; i < d->size(); ++i) {
      const char c = (*d)[i];
      const bool sep = i == 4 || i == 7 || i == 13 || i == 16;
      if (i == 10 ? c != '_' : sep ? c != '-' : (c < '0' || c > '9')) std::abort();
    }
  }
  // The walks over a buffer in memory, at every small base.
  const ByteView b(data, size);
  for (std::size_t base = 0; base < std::min<std::size_t>(size, 4); ++base) (void)_tiff_dt(b, base);
  (void)_jpeg_exif_dt(b);
  return 0;
}
