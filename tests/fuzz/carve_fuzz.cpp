// Fuzz target for the whole deep scan over a medium in memory. The first
// input byte picks the sector and chunk sizes, the rest is the medium. The
// finds must come in strictly ascending order, be counted exactly, stay
// inside the medium where the engine sets their end, and the progress
// reports must end with the medium's size.
#include <cstdint>
#include <cstdlib>

#include "carving/carve.h"
#include "media/reader.h"

using namespace pixelfund;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::int64_t kSectors[] = {1, 16, 512, 4096};
  static constexpr std::int64_t kChunks[] = {1, 7, 64, 512, 4096, 8 * MB, 100, 3000};
  const std::int64_t sector = kSectors[data[0] & 3];
  const std::int64_t chunk = kChunks[(data[0] >> 2) & 7];
  const std::int64_t min_size = data[0] & 0x20 ? 100 : 0;
  BytesReader r = BytesReader::borrow(ByteView(data + 1, size - 1));
  const std::int64_t medium = r.size();

  std::int64_t emitted = 0;
  std::int64_t last_offset = -1;
  std::int64_t last_done = -1;
  std::int64_t final_done = -1;
  CarveOptions o;
  o.sector = sector;
  o.chunk = chunk;
  o.min_size = min_size;
  if (data[0] & 0x40) o.allowed_exts = ExtSet{"jpg", "nef", "crw"};
  o.emit = [&](FoundItem it) {
    if (it.method != FindMethod::carve || it.offset <= last_offset || it.offset >= medium) std::abort();
    if (it.size < min_size) std::abort();
    if (it.status == FindStatus::open && it.offset + it.size > medium) std::abort();
    if (it.status != FindStatus::ok && it.status != FindStatus::partial && it.status != FindStatus::open) std::abort();
    last_offset = it.offset;
    ++emitted;
  };
  o.progress = [&](std::int64_t done, std::int64_t total, std::int64_t found) {
    if (total != medium || done < last_done || done > medium || found != emitted) std::abort();
    last_done = final_done = done;
  };
  // The read-ahead for every chunk but the smallest (thread hand-overs per
  // byte would only slow the fuzzer down).
  CarveHooks hooks;
  hooks.read_ahead_min = 64;
  const CarveResult res = carve(r, o, &hooks);
  if (res.found != emitted || res.read_errors != 0 || final_done != medium) std::abort();
  return 0;
}
