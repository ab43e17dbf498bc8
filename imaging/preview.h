// Preview of a find: the largest displayable JPEG embedded in a camera RAW
// file, the leading bytes of a find from either scan, and the preview
// picture shrunk to the preview box with its info text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "imaging/decode.h"
#include "imaging/decode_cost.h"
#include "imaging/decode_helper.h"
#include "imaging/limits.h"
#include "media/found_item.h"
#include "media/reader.h"

namespace pixelfund {

// ---- Embedded JPEG of RAW files ----

// Signature hits numbered 0 to this are examined; the next one ends the
// search.
inline constexpr int EMBEDDED_JPEG_MAX_HIT = 300;

// The first start-of-frame marker code of the JPEG whose SOI marker is at
// `off`, walking the marker segments; none when the walk meets SOS, EOI, a
// byte that is no marker, or the end of `data` first.
std::optional<int> _jpeg_sof(ByteView data, std::size_t off = 0);

// A copy of the longest JPEG of a displayable kind (baseline, extended
// sequential or progressive Huffman) in `data`, as far as the deep scan's
// JPEG parser measures it; none when there is none. Damaged candidates are
// skipped.
std::optional<Bytes> find_embedded_jpeg(ByteView data);

// ---- Reading a find's leading bytes ----

// Piece size of the reads through a filesystem find's file handle.
inline constexpr std::int64_t FS_READ_PIECE = 4 * MB;

// Reads up to `n` bytes from offset 0 on in pieces of at most FS_READ_PIECE
// through `read`; a short piece is followed by the next one at the new end,
// an empty one ends the reading.
Bytes _read_in_pieces(const std::function<Bytes(std::int64_t offset, std::int64_t count)>& read,
                      std::int64_t n);

// At most min(size, limit) bytes of the find from its first byte, through
// the find reader (media/find_reader.h) as the recovery saves it: a
// deep-scan find from `reader` at its offset, a filesystem find by its runs
// in pieces of FS_READ_PIECE, each under `fs_lock` (when given). Unreadable
// sectors come back as zeros, so that what can be rescued is shown. OsError
// when not one byte of the range reads; the medium's other errors
// (MediumGone among them) reach the caller; std::logic_error for a
// deep-scan find without a reader.
Bytes read_item_bytes(const FoundItem& item, MediumReader* reader, std::int64_t limit,
                      std::mutex* fs_lock = nullptr);

// ---- Preview picture ----

// (picture or none, info text). The picture is RGB or RGBA, at most as wide
// and as high as the box it was made for. `cancelled`: the request was given up through its
// DecodeCancel; such a result is neither shown nor kept.
struct PreviewResult {
  std::shared_ptr<const Picture> img;
  std::string info;
  bool cancelled = false;
};

// Texts of the results without a picture.
extern const char* const PREVIEW_NO_LIBRARY;  // decoding library missing (two lines)
extern const char* const PREVIEW_NO_HEIF;     // HEIF plug-in missing (two lines)
// libvips there but its decoding helper not working; followed by a line
// break and the helper's failure kind in parentheses.
inline constexpr const char* PREVIEW_NO_DECODER = "Vorschau nicht möglich – der Hilfsprozess zum Dekodieren startet nicht";
inline constexpr const char* PREVIEW_EMPTY = "Leere Datei";
inline constexpr const char* PREVIEW_NO_EMBEDDED = "Keine eingebettete Vorschau in dieser RAW-Datei gefunden";
inline constexpr const char* PREVIEW_TOO_LARGE = "Datei zu groß für die Vorschau";
// Followed by a line break and the error's type name in parentheses.
inline constexpr const char* PREVIEW_FAILED = "Vorschau nicht möglich – Datei vermutlich beschädigt";
inline constexpr const char* PREVIEW_KIND_EMBEDDED = "Eingebettete Vorschau";

// "<w> × <h> Pixel", followed by "  ·  <kind>" when kind is not empty.
std::string preview_info_text(int width, int height, const std::string& kind);

// How a find is previewed: a RAW find (its extension in RAW_EXTS) from its
// embedded JPEG; any other deep-scan find by the route of its row of
// FORMATS; a filesystem find (or a find without a row) by its extension:
// heic, heif and avif only with the HEIF decoder, any other decoded from
// its bytes, whatever format they hold.
PreviewRoute preview_route(const FoundItem& item);

// The preview of a find, decoded from its own bytes (RAW finds: from the
// largest displayable JPEG among their first PREVIEW_RAW_SCAN bytes) and
// shrunk to the largest size that fits `box` with the picture's aspect ratio
// (a smaller picture is not enlarged). Every outcome is a result: problems
// become the info text of a result without a picture; a picture whose
// decode would not fit the bounds of imaging/decode_cost.h gives
// PREVIEW_TOO_LARGE. The decoding runs in the decoding helper when one is
// set (imaging/decode_helper.h); its failures give PREVIEW_FAILED with their
// kind. Without a working helper at start: PREVIEW_NO_DECODER with the
// helper's failure kind (never a decode in this process). `cancel` lets
// another thread give the request up.
PreviewResult make_preview(const FoundItem& item, MediumReader* reader, PreviewBox box = {},
                           std::mutex* fs_lock = nullptr, const DecodeCancel* cancel = nullptr);

}  // namespace pixelfund
