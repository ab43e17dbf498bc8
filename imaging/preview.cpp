#include "imaging/preview.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "carving/jpeg.h"
#include "carving/parser.h"
#include "carving/signatures.h"
#include "media/errors.h"
#include "media/find_reader.h"
#include "media/salvage.h"
#include "media/scan_method.h"
#include "media/startup.h"
#include "media/tables.h"

namespace pixelfund {

// ---- Embedded JPEG of RAW files ----

std::optional<int> _jpeg_sof(ByteView data, std::size_t off) {
  // Testing off first keeps the unsigned subtraction from wrapping round.
  if (off > data.size() || data.size() - off < 2) return std::nullopt;
  std::size_t pos = off + 2;
  // pos grows by at least 2 per step and the test keeps pos + 4 inside data.
  while (pos <= data.size() && data.size() - pos >= 4 && data[pos] == 0xFF) {
    std::uint8_t m = data[pos + 1];
    if (is_sof_marker(m)) return m;
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    // The big-endian length counts its own two bytes but not the marker: 00 10 gives len 16, so
    // pos moves on by 18 to the next marker. A length of 0 still moves it by 2, so the walk ends.
    std::size_t len = (static_cast<std::size_t>(data[pos + 2]) << 8) | data[pos + 3];
    pos += 2 + len;
  }
  return std::nullopt;
}

namespace {

// Other frame types are turned down, among them lossless JPEG (0xC3), in which RAW files often
// hold the sensor data itself; it could otherwise win as the longest.
bool displayable_sof(std::optional<int> code) {
  return code && (*code == 0xC0 || *code == 0xC1 || *code == 0xC2);
}

// The JPEG row's signature (FF D8 FF <C0..FE>): an embedded JPEG is found
// as the deep scan finds a JPEG.
constexpr SigBytes JPEG_START = compile_sig(*format_of(SigGroup::jpg).signatures.begin());
static_assert(format_of(SigGroup::jpg).signatures.size() == 1 && JPEG_START.len == 4 &&
                  JPEG_START.lo[0] == 0xFF && JPEG_START.hi[0] == 0xFF,
              "the embedded JPEG search looks for the one signature of the JPEG row, 4 bytes from FF on");

// Next start signature of the JPEG row at or after `from`.
std::optional<std::size_t> next_jpeg_start(ByteView data, std::size_t from) {
  const std::size_t n = data.size();
  while (from + JPEG_START.len <= n) {
    const void* hit = std::memchr(data.data() + from, 0xFF, n - from - (JPEG_START.len - 1));
    if (!hit) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
    if (JPEG_START.matches(data.data() + i, n - i)) return i;
    from = i + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> find_embedded_jpeg(ByteView data) {
  BytesReader br = BytesReader::borrow(data);
  std::optional<std::pair<std::size_t, std::int64_t>> best;
  std::size_t from = 0;
  for (int hit_no = 0; hit_no <= EMBEDDED_JPEG_MAX_HIT; ++hit_no) {
    std::optional<std::size_t> hit = next_jpeg_start(data, from);
    if (!hit) break;
    std::size_t off = *hit;
    from = off + JPEG_START.len;  // hits do not overlap
    if (!displayable_sof(_jpeg_sof(data, off))) continue;
    ParseResult res;
    try {
      res = parse_jpeg(br, static_cast<std::int64_t>(off), static_cast<std::int64_t>(data.size() - off));
    } catch (const ParseError&) {
      continue;  // damaged candidate
    }
    if (!res || (res->status != FindStatus::ok && res->status != FindStatus::partial)) continue;
    if (res->size <= 0) continue;
    if (!best || res->size > best->second) best = {{off, res->size}};
  }
  if (!best) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(
      best->second, static_cast<std::int64_t>(data.size() - best->first)));
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(best->first),
               data.begin() + static_cast<std::ptrdiff_t>(best->first + size));
}

// ---- Reading a find's leading bytes ----

Bytes _read_in_pieces(const std::function<Bytes(std::int64_t, std::int64_t)>& read, std::int64_t n) {
  Bytes out;
  while (static_cast<std::int64_t>(out.size()) < n) {
    const auto have = static_cast<std::int64_t>(out.size());
    // With n = 10 MB and full pieces, the reads ask for 4, 4 and 2 MB.
    std::int64_t want = std::min(FS_READ_PIECE, n - have);
    Bytes piece = read(have, want);
    if (piece.empty()) break;
    // Never more than asked, whatever the source hands back.
    std::size_t take = std::min(piece.size(), static_cast<std::size_t>(want));
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

namespace {

// Counts what a salvaging read could not read; raises when nothing of the
// bytes read could be.
struct UnreadableTally {
  std::int64_t bad = 0;
  int err = 0;
  void add(const std::vector<UnreadableRange>& ranges) {
    for (const auto& u : ranges) {
      bad += u.end - u.start;
      if (err == 0) err = u.err;
    }
  }
  void check(std::size_t read, const FoundItem& item) const {
    if (read > 0 && bad >= static_cast<std::int64_t>(read))
      throw OsError(err != 0 ? err : EIO,
                    find_place(item) + " nicht lesbar");
  }
};

}  // namespace

Bytes read_item_bytes(const FoundItem& item, MediumReader* reader, std::int64_t limit, std::mutex* fs_lock) {
  const std::int64_t n = std::max<std::int64_t>(0, std::min(item.size, limit));
  UnreadableTally tally;
  const FindSource src{reader, fs_lock};
  ReadBuffer buf;
  if (method_info(item).at_offset) {
    if (!reader) throw std::logic_error("kein Leser für den Datenträger");
    const SalvagedView v = read_find(item, 0, n, buf, src);
    tally.add(v.bad);
    tally.check(v.data.size(), item);
    return Bytes(v.data.begin(), v.data.end());
  }
  // In pieces, each read under the lock on its own.
  Bytes out = _read_in_pieces(
      [&](std::int64_t off, std::int64_t count) {
        const SalvagedView v = read_find(item, off, count, buf, src);
        tally.add(v.bad);
        return Bytes(v.data.begin(), v.data.end());
      },
      n);
  tally.check(out.size(), item);
  return out;
}

// ---- Preview picture ----

#ifdef __APPLE__
const char* const PREVIEW_NO_LIBRARY =
    "Für die Vorschau wird die Bildbibliothek libvips benötigt.\n"
    "Installieren mit: brew install vips";
const char* const PREVIEW_NO_HEIF =
    "Für HEIC/AVIF-Vorschauen wird das HEIF-Plug-in (libheif) benötigt.\n"
    "Installieren mit: brew install libheif vips";
#else
const char* const PREVIEW_NO_LIBRARY =
    "Für die Vorschau wird die Bildbibliothek libvips benötigt.\n"
    "Installieren mit: sudo apt-get install libvips42";
const char* const PREVIEW_NO_HEIF =
    "Für HEIC/AVIF-Vorschauen wird das HEIF-Plug-in (libheif) benötigt.\n"
    "Installieren mit: sudo apt-get install libheif1";
#endif

std::string preview_info_text(int width, int height, const std::string& kind) {
  std::string info = std::to_string(width) + " × " + std::to_string(height) + " Pixel";
  if (!kind.empty()) info += "  ·  " + kind;
  return info;
}

PreviewRoute preview_route(const FoundItem& item) {
  // The tiff and bmff rows hold photo and RAW extensions: a RAW one always
  // goes to the embedded JPEG.
  if (RAW_EXTS.contains(item.ext)) return PreviewRoute::embedded_jpeg;
  // A deep-scan find's parser gave its extension from the bytes its row
  // stands for.
  if (item.format && method_info(item).at_offset) return format_of(*item.format).preview;
  // A filesystem find is held back by its name alone (heic, heif, avif
  // without the HEIF decoder) and otherwise decoded as its bytes say,
  // whatever its name.
  return needs_heif_decoder(item.ext) ? PreviewRoute::heif : PreviewRoute::decode;
}

namespace {

PreviewResult preview_of_find(const FoundItem& item, MediumReader* reader, PreviewBox box,
                              std::mutex* fs_lock, const DecodeCancel* cancel) {
  Bytes data;
  std::string kind;
  const PreviewRoute route = preview_route(item);
  if (route == PreviewRoute::embedded_jpeg) {
    std::optional<Bytes> jpeg = find_embedded_jpeg(read_item_bytes(item, reader, PREVIEW_RAW_SCAN, fs_lock));
    if (!jpeg || jpeg->empty()) return {nullptr, PREVIEW_NO_EMBEDDED};
    data = std::move(*jpeg);
    kind = PREVIEW_KIND_EMBEDDED;
  } else {
    if (route == PreviewRoute::heif && !startup().HEIF_OK)
      return {nullptr, PREVIEW_NO_HEIF};
    if (item.size > PREVIEW_MAX_FILE) return {nullptr, PREVIEW_TOO_LARGE};
    data = read_item_bytes(item, reader, PREVIEW_MAX_FILE, fs_lock);
  }
  PreviewPicture pic = decode_preview(data, box, cancel);
  return {std::make_shared<Picture>(std::move(pic.picture)), preview_info_text(pic.width, pic.height, kind)};
}

std::string failure_text(const std::string& kind) { return std::string(PREVIEW_FAILED) + "\n(" + kind + ")"; }

}  // namespace

PreviewResult make_preview(const FoundItem& item, MediumReader* reader, PreviewBox box,
                           std::mutex* fs_lock, const DecodeCancel* cancel) {
  if (!startup().IMAGE_OK) {
    if (const auto& helper = startup().decoder_error)
      return {nullptr, std::string(PREVIEW_NO_DECODER) + "\n(" + helper->kind + ")"};
    return {nullptr, PREVIEW_NO_LIBRARY};
  }
  if (item.size == 0) return {nullptr, PREVIEW_EMPTY};
  box = {std::max(box.width, 1), std::max(box.height, 1)};
  try {
    return preview_of_find(item, reader, box, fs_lock, cancel);
  } catch (const PictureTooLarge&) {
    return {nullptr, PREVIEW_TOO_LARGE};
  } catch (const DecodeCancelled& e) {
    return {nullptr, failure_text(error_kind(e)), true};
  } catch (const DecoderFailure& e) {
    return {nullptr, failure_text(e.kind())};
  } catch (const std::exception& e) {
    return {nullptr, failure_text(error_kind(e))};
  } catch (...) {
    return {nullptr, failure_text(current_error_kind())};
  }
}

}  // namespace pixelfund
