// Program-wide tables: the size unit, the picture extensions, the file-type
// choices, the formats the deep scan recognises (FORMATS) and the labels of
// the find statuses. Built once, never changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/find_kinds.h"

namespace pixelfund {

inline constexpr std::int64_t MB = 1048576;

// Lower-case extensions without the dot; look-ups are exact.
using ExtSet = std::set<std::string, std::less<>>;
using TypeRow = std::pair<std::string, ExtSet>;  // (label, extensions)

// A short list of extensions that constant expressions can read, so that
// the tables written with it are checked when the program is compiled.
class ExtList {
 public:
  static constexpr std::size_t CAPACITY = 19;
  constexpr ExtList(std::initializer_list<std::string_view> exts) {
    for (std::string_view e : exts) {
      if (n_ == CAPACITY) throw "ExtList: more extensions than CAPACITY";
      items_[n_++] = e;
    }
  }
  constexpr const std::string_view* begin() const { return items_.data(); }
  constexpr const std::string_view* end() const { return items_.data() + n_; }
  constexpr std::size_t size() const { return n_; }
  constexpr bool contains(std::string_view e) const {
    for (std::string_view x : *this)
      if (x == e) return true;
    return false;
  }
  ExtSet to_set() const {
    ExtSet s;
    for (std::string_view e : *this) s.emplace(e);
    return s;
  }

 private:
  std::array<std::string_view, CAPACITY> items_{};
  std::size_t n_ = 0;
};

// One row of the file-type choice: its label and what it admits.
struct TypeRowDef {
  std::string_view label;
  ExtList exts;
};

// The rows of the file-type choice in display order; every picture
// extension the program knows is written once, in its row.
inline constexpr TypeRowDef PHOTO_TYPE_ROWS[] = {
    {"JPEG", {"jpg", "jpeg", "jpe", "jfif"}},
    {"PNG", {"png"}},
    {"GIF", {"gif"}},
    {"BMP", {"bmp"}},
    {"WebP", {"webp"}},
    {"TIFF", {"tif", "tiff"}},
    {"HEIC/HEIF (iPhone)", {"heic", "heif", "hif"}},
    {"AVIF", {"avif"}},
    {"PSD (Photoshop)", {"psd", "psb"}},
};
inline constexpr TypeRowDef RAW_TYPE_ROWS[] = {
    {"Canon (CR3/CR2/CRW)", {"cr3", "cr2", "crw"}},
    {"Nikon (NEF/NRW)", {"nef", "nrw"}},
    {"Sony (ARW)", {"arw", "sr2", "srf"}},
    {"Fujifilm (RAF)", {"raf"}},
    {"Panasonic/Leica (RW2/RWL)", {"rw2", "rwl"}},
    {"Olympus/OM (ORF)", {"orf"}},
    {"Pentax (PEF)", {"pef"}},
    {"Adobe/Smartphone (DNG)", {"dng"}},
    {"Samsung (SRW)", {"srw"}},
    {"Sigma (X3F)", {"x3f"}},
    {"Minolta (MRW)", {"mrw"}},
    {"Hasselblad (3FR)", {"3fr"}},
    {"Phase One/Leaf (IIQ/MOS)", {"iiq", "mos"}},
    {"Weitere RAW", {"fff", "erf", "dcr", "mef", "gpr", "kdc", "raw"}},
};

// How many rows of both lists admit `ext`.
constexpr int type_rows_admitting(std::string_view ext) {
  int n = 0;
  for (const TypeRowDef& row : PHOTO_TYPE_ROWS) n += row.exts.contains(ext) ? 1 : 0;
  for (const TypeRowDef& row : RAW_TYPE_ROWS) n += row.exts.contains(ext) ? 1 : 0;
  return n;
}
// Whether `ext` is one of the picture extensions the program knows.
constexpr bool is_picture_ext(std::string_view ext) {
  return type_rows_admitting(ext) > 0;
}

// The window's two group switches, with the formats each list names.
inline constexpr std::string_view PHOTO_GROUP_LABEL =
    "Alle Fotos (JPG, PNG, GIF, BMP, WebP, TIFF, HEIC, AVIF, PSD)";
inline constexpr std::string_view RAW_GROUP_LABEL =
    "Alle Kamera-RAW (CR2, CR3, NEF, ARW, DNG, ORF, RW2, RAF …)";

// ------------------------------------------------------------ formats

// The twelve signature groups of the deep scan, in the order their
// signatures are tried. A new group gets its row in FORMATS at the same
// place (and, when it comes last, takes psd's place in the row-count check
// below).
enum class SigGroup : std::uint8_t {
  jpg, png, gif, bmp, webp, tiff, bmff, raf, crw, mrw, x3f, psd
};

// Where the capture date of a format's find is read: the JPEG segment walk
// (then the Exif block search), the TIFF structure at the start, the JPEG
// embedded in a RAF file, the PNG eXIf chunk, the WebP EXIF chunk, the CR3
// tags or the HEIF item table, or the Exif block search of any other file.
// imaging/capture_date.cpp holds the reader of each.
enum class DateReader : std::uint8_t { jpeg, tiff, raf, png, webp, bmff, exif_search };
inline constexpr std::size_t DATE_READER_COUNT = 7;

// How the finds of a format are previewed: a RAW find (its extension in
// RAW_EXTS) always through its embedded JPEG, so a row of RAW extensions
// only says embedded_jpeg; the photo extensions of a row are decoded from
// their own bytes, those of a heif row only while the image library has
// its HEIF decoder (imaging/preview.cpp).
enum class PreviewRoute : std::uint8_t { embedded_jpeg, decode, heif };

// A signature, written as the bytes it accepts from its first on: a byte
// stands for itself, "." for any byte, "[a-b]" for the bytes a to b, and a
// backslash makes the byte behind it stand for itself. Written with the
// suffix _sig so that zero bytes count: "II*\x00"_sig.
inline namespace sig_literals {
constexpr std::string_view operator""_sig(const char* s, std::size_t n) { return {s, n}; }
}  // namespace sig_literals

// The signatures of one group, tried in their order.
class SigList {
 public:
  static constexpr std::size_t CAPACITY = 11;
  constexpr SigList(std::initializer_list<std::string_view> sigs) {
    for (std::string_view s : sigs) {
      if (n_ == CAPACITY) throw "SigList: more signatures than CAPACITY";
      items_[n_++] = s;
    }
  }
  constexpr const std::string_view* begin() const { return items_.data(); }
  constexpr const std::string_view* end() const { return items_.data() + n_; }
  constexpr std::size_t size() const { return n_; }

 private:
  std::array<std::string_view, CAPACITY> items_{};
  std::size_t n_ = 0;
};

// Everything the program knows of one signature group. The deep scan's
// matcher, its first-byte table, its parser table (carving/signatures.h)
// and the capture date's choice of reader (imaging/capture_date.h) are read
// from these rows; a find of the deep scan carries its group.
struct SigFormat {
  SigGroup group;
  std::string_view name;
  // The extensions the group stands for: its candidates are parsed only when
  // the user's choice holds one of them.
  ExtList exts;
  // The largest extent the parser examines; none where the parser reads no
  // file body (fixed or header-given smallest sizes of open-ended finds).
  std::optional<std::int64_t> max_size;
  // Where a file of the group may start.
  SigList signatures;
  DateReader date;
  PreviewRoute preview;
};

inline constexpr SigFormat FORMATS[] = {
    {SigGroup::jpg, "jpg", {"jpg"}, 200 * MB, {"\xFF\xD8\xFF[\xC0-\xFE]"_sig},
     DateReader::jpeg, PreviewRoute::decode},
    {SigGroup::png, "png", {"png"}, 500 * MB, {"\x89PNG\r\n\x1A\n"_sig},
     DateReader::png, PreviewRoute::decode},
    {SigGroup::gif, "gif", {"gif"}, 200 * MB, {"GIF87a"_sig, "GIF89a"_sig},
     DateReader::exif_search, PreviewRoute::decode},
    {SigGroup::bmp, "bmp", {"bmp"}, 1024 * MB, {"BM....\x00\x00\x00\x00"_sig},
     DateReader::exif_search, PreviewRoute::decode},
    {SigGroup::webp, "webp", {"webp"}, 200 * MB, {"RIFF....WEBP"_sig},
     DateReader::webp, PreviewRoute::decode},
    {SigGroup::tiff, "tiff",
     {"3fr", "arw", "cr2", "dcr", "dng", "erf", "iiq", "kdc", "mef", "mos",
      "nef", "nrw", "orf", "pef", "raw", "rw2", "rwl", "srw", "tif"},
     1024 * MB,
     {"II*\x00"_sig, "MM\x00*"_sig, "IIRO\x08\x00"_sig, "IIRS\x08\x00"_sig, "IIU\x00"_sig},
     DateReader::tiff, PreviewRoute::decode},
    {SigGroup::bmff, "bmff", {"avif", "cr3", "heic", "heif"}, 500 * MB,
     {"....ftypheic"_sig, "....ftypheix"_sig, "....ftypheim"_sig, "....ftypheis"_sig,
      "....ftyphevc"_sig, "....ftyphevx"_sig, "....ftypmif1"_sig, "....ftypmsf1"_sig,
      "....ftypavif"_sig, "....ftypavis"_sig, "....ftypcrx "_sig},
     DateReader::bmff, PreviewRoute::heif},
    {SigGroup::raf, "raf", {"raf"}, 500 * MB, {"FUJIFILMCCD-RAW "_sig},
     DateReader::raf, PreviewRoute::embedded_jpeg},
    {SigGroup::crw, "crw", {"crw"}, std::nullopt, {"II\x1A\x00\x00\x00HEAPCCDR"_sig},
     DateReader::exif_search, PreviewRoute::embedded_jpeg},
    {SigGroup::mrw, "mrw", {"mrw"}, std::nullopt, {"\x00MRM....\x00PRD"_sig},
     DateReader::exif_search, PreviewRoute::embedded_jpeg},
    {SigGroup::x3f, "x3f", {"x3f"}, std::nullopt, {"FOVb"_sig},
     DateReader::exif_search, PreviewRoute::embedded_jpeg},
    {SigGroup::psd, "psd", {"psb", "psd"}, 2048 * MB, {"8BPS\x00[\x01-\x02]"_sig},
     DateReader::exif_search, PreviewRoute::decode},
};

inline constexpr std::size_t SIG_GROUP_COUNT = std::size(FORMATS);

// Row i of a format table describes group number i.
constexpr bool rows_in_group_order(std::span<const SigFormat> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (static_cast<std::size_t>(rows[i].group) != i) return false;
  return true;
}
static_assert(rows_in_group_order(FORMATS),
              "FORMATS: each row must stand at the place of its group in SigGroup");
static_assert(static_cast<std::size_t>(SigGroup::psd) + 1 == SIG_GROUP_COUNT,
              "FORMATS: one row per group of SigGroup");

// Every row names its extensions (each one the file-type choice offers, so
// that the user can choose it), at least one signature, a date reader and a
// preview route.
constexpr bool row_complete(const SigFormat& f) {
  if (f.exts.size() == 0 || f.signatures.size() == 0) return false;
  for (std::string_view e : f.exts)
    if (!is_picture_ext(e)) return false;
  for (std::string_view s : f.signatures)
    if (s.empty()) return false;
  bool all_raw = true;
  for (std::string_view e : f.exts)
    for (const TypeRowDef& row : PHOTO_TYPE_ROWS)
      if (row.exts.contains(e)) all_raw = false;
  const bool route_ok = all_raw ? f.preview == PreviewRoute::embedded_jpeg
                                : f.preview == PreviewRoute::decode || f.preview == PreviewRoute::heif;
  return static_cast<std::size_t>(f.date) < DATE_READER_COUNT && route_ok;
}
static_assert([] {
  for (const SigFormat& f : FORMATS)
    if (!row_complete(f)) return false;
  return true;
}(), "FORMATS: a row lacks its extensions, its signatures, its date reader or its preview route");

constexpr const SigFormat& format_of(SigGroup g) {
  return FORMATS[static_cast<std::size_t>(g)];
}

inline constexpr std::array<SigGroup, SIG_GROUP_COUNT> SIG_GROUPS = [] {
  std::array<SigGroup, SIG_GROUP_COUNT> a{};
  for (std::size_t i = 0; i < SIG_GROUP_COUNT; ++i) a[i] = FORMATS[i].group;
  return a;
}();

constexpr std::string_view group_name(SigGroup g) { return format_of(g).name; }

// Whether a find with this extension is previewed only while the image
// library has its HEIF decoder: a photo extension of a row marked heif
// (heic, heif, avif; "hif" is no row's and goes to the decoder as it is).
constexpr bool needs_heif_decoder(std::string_view ext) {
  for (const SigFormat& f : FORMATS)
    if (f.preview == PreviewRoute::heif && f.exts.contains(ext)) {
      for (const TypeRowDef& row : RAW_TYPE_ROWS)
        if (row.exts.contains(ext)) return false;
      return true;
    }
  return false;
}
static_assert(needs_heif_decoder("heic") && needs_heif_decoder("heif") && needs_heif_decoder("avif") &&
                  !needs_heif_decoder("hif") && !needs_heif_decoder("cr3") && !needs_heif_decoder("jpg"),
              "FORMATS: the HEIF decoder is wanted for heic, heif and avif finds");

extern const ExtSet PHOTO_EXTS;                   // 16 photo extensions
extern const ExtSet RAW_EXTS;                     // 27 camera RAW extensions
extern const std::vector<TypeRow> PHOTO_TYPES;    // 9 rows, display order
extern const std::vector<TypeRow> RAW_TYPES;      // 14 rows, display order

// The label of each find status in the result list's status column, one
// row per status in the order of FindStatus.
struct StatusRow {
  FindStatus status;
  std::string_view label;
};
inline constexpr StatusRow STATUS_TEXT[] = {
    {FindStatus::ok, "Vollständig"},
    {FindStatus::partial, "Evtl. unvollständig"},
    {FindStatus::open, "Ende geschätzt"},
    {FindStatus::fs_good, "Gut"},
    {FindStatus::fs_exists, "Vorhanden"},
    {FindStatus::fs_overwritten, "Überschrieben"},
    {FindStatus::fs_nometa, "Keine Metadaten"},
    {FindStatus::fs_empty, "0 KB"},
};
// Whether `rows` holds one row per status, in the order of FindStatus, each
// with a label.
template <std::size_t N>
constexpr bool status_rows_complete(const StatusRow (&rows)[N]) {
  if (N != FIND_STATUS_COUNT) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(rows[i].status) != i || rows[i].label.empty()) return false;
  return true;
}
static_assert(status_rows_complete(STATUS_TEXT), "STATUS_TEXT: one row per FindStatus, in its order");

// The label of a find status.
constexpr std::string_view status_text(FindStatus s) {
  return STATUS_TEXT[static_cast<std::size_t>(s)].label;
}

}  // namespace pixelfund
