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
// matcher, its first-byte table, its parser table, the one test that tells
// a file's group from its first bytes (match_format, carving/signatures.h),
// the capture date's choice of reader (imaging/capture_date.h) and the
// preview's route (imaging/preview.cpp) are read from these rows; a find of
// the deep scan carries its group, a filesystem find the one its first
// bytes gave when its capture date was read.
struct SigFormat {
  SigGroup group;
  std::string_view name;
  // The format's short name as the program shows it (a word of the label
  // of a file-type row that admits one of its extensions).
  std::string_view label;
  // The extensions the group stands for: its candidates are parsed only when
  // the user's choice holds one of them.
  ExtList exts;
  // The largest extent the parser examines; none where the parser reads no
  // file body (fixed or header-given smallest sizes of open-ended finds).
  std::optional<std::int64_t> max_size;
  // Where a file of the group may start.
  SigList signatures;
  // Further beginnings that tell the group of a file whose first byte is
  // known (a file of a filesystem), tried after every row's signatures:
  // looser than the signatures, which the deep scan tries at every sector.
  SigList file_signatures;
  DateReader date;
  PreviewRoute preview;
};

inline constexpr SigFormat FORMATS[] = {
    {SigGroup::jpg, "jpg", "JPEG", {"jpg"}, 200 * MB, {"\xFF\xD8\xFF[\xC0-\xFE]"_sig},
     {"\xFF\xD8\xFF"_sig}, DateReader::jpeg, PreviewRoute::decode},
    {SigGroup::png, "png", "PNG", {"png"}, 500 * MB, {"\x89PNG\r\n\x1A\n"_sig}, {},
     DateReader::png, PreviewRoute::decode},
    {SigGroup::gif, "gif", "GIF", {"gif"}, 200 * MB, {"GIF87a"_sig, "GIF89a"_sig}, {},
     DateReader::exif_search, PreviewRoute::decode},
    {SigGroup::bmp, "bmp", "BMP", {"bmp"}, 1024 * MB, {"BM....\x00\x00\x00\x00"_sig}, {"BM"_sig},
     DateReader::exif_search, PreviewRoute::decode},
    {SigGroup::webp, "webp", "WebP", {"webp"}, 200 * MB, {"RIFF....WEBP"_sig}, {},
     DateReader::webp, PreviewRoute::decode},
    {SigGroup::tiff, "tiff", "TIFF",
     {"3fr", "arw", "cr2", "dcr", "dng", "erf", "iiq", "kdc", "mef", "mos",
      "nef", "nrw", "orf", "pef", "raw", "rw2", "rwl", "srw", "tif"},
     1024 * MB,
     {"II*\x00"_sig, "MM\x00*"_sig, "IIRO\x08\x00"_sig, "IIRS\x08\x00"_sig, "IIU\x00"_sig},
     {"IIRO"_sig, "IIRS"_sig}, DateReader::tiff, PreviewRoute::decode},
    {SigGroup::bmff, "bmff", "HEIF", {"avif", "cr3", "heic", "heif"}, 500 * MB,
     {"....ftypheic"_sig, "....ftypheix"_sig, "....ftypheim"_sig, "....ftypheis"_sig,
      "....ftyphevc"_sig, "....ftyphevx"_sig, "....ftypmif1"_sig, "....ftypmsf1"_sig,
      "....ftypavif"_sig, "....ftypavis"_sig, "....ftypcrx "_sig},
     {"....ftyp"_sig}, DateReader::bmff, PreviewRoute::heif},
    {SigGroup::raf, "raf", "RAF", {"raf"}, 500 * MB, {"FUJIFILMCCD-RAW "_sig}, {},
     DateReader::raf, PreviewRoute::embedded_jpeg},
    {SigGroup::crw, "crw", "CRW", {"crw"}, std::nullopt, {"II\x1A\x00\x00\x00HEAPCCDR"_sig}, {},
     DateReader::exif_search, PreviewRoute::embedded_jpeg},
    {SigGroup::mrw, "mrw", "MRW", {"mrw"}, std::nullopt, {"\x00MRM....\x00PRD"_sig}, {},
     DateReader::exif_search, PreviewRoute::embedded_jpeg},
    {SigGroup::x3f, "x3f", "X3F", {"x3f"}, std::nullopt, {"FOVb"_sig}, {},
     DateReader::exif_search, PreviewRoute::embedded_jpeg},
    {SigGroup::psd, "psd", "PSD", {"psb", "psd"}, 2048 * MB, {"8BPS\x00[\x01-\x02]"_sig}, {"8BPS"_sig},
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
  for (std::string_view s : f.file_signatures)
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

// ---- The texts that name formats agree with the rows they stand for.

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Whether `name` is `ext` but for the case of its letters.
constexpr bool names_ext(std::string_view name, std::string_view ext) {
  if (name.size() != ext.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != ext[i]) return false;
  return !name.empty();
}
// Whether `word` stands in `text` with no letter or digit beside it.
constexpr bool has_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool open_before = at == 0 || !ascii_alnum(text[at - 1]);
    const std::size_t end = at + word.size();
    if (open_before && (end == text.size() || !ascii_alnum(text[end]))) return true;
  }
  return false;
}
// Whether every name of `list` (split at `sep`) names an extension of `exts`.
constexpr bool names_exts_of(std::string_view list, std::string_view sep, const ExtList& exts) {
  while (true) {
    const std::size_t cut = list.find(sep);
    const std::string_view name = list.substr(0, cut);
    bool found = false;
    for (std::string_view e : exts) found = found || names_ext(name, e);
    if (!found) return false;
    if (cut == std::string_view::npos) return true;
    list.remove_prefix(cut + sep.size());
  }
}
// The part of `text` between its first "(" and the ")" behind it; empty
// where it has none.
constexpr std::string_view in_parentheses(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return {};
  const std::size_t close = text.find(')', open);
  return close == std::string_view::npos ? std::string_view{} : text.substr(open + 1, close - open - 1);
}

// A photo row is labelled by the names of its formats ahead of any
// parenthesis ("HEIC/HEIF (iPhone)"); a RAW row by its maker with the
// extensions in parentheses ("Canon (CR3/CR2/CRW)"), or by a text of its
// own where it has none ("Weitere RAW"). Each name is one of its row's
// extensions.
static_assert([] {
  for (const TypeRowDef& row : PHOTO_TYPE_ROWS)
    if (!names_exts_of(row.label.substr(0, row.label.find(" (")), "/", row.exts)) return false;
  for (const TypeRowDef& row : RAW_TYPE_ROWS) {
    const std::string_view names = in_parentheses(row.label);
    if (!names.empty() && !names_exts_of(names, "/", row.exts)) return false;
  }
  return true;
}(), "a file-type row's label names a format it does not admit");

// The photo switch lists one extension of every photo row and nothing
// else; the RAW switch lists RAW extensions and ends with " …".
constexpr bool group_label_agrees(std::string_view label, std::span<const TypeRowDef> rows, bool lists_all) {
  std::string_view names = in_parentheses(label);
  if (!lists_all) {
    if (!names.ends_with(" …")) return false;
    names.remove_suffix(std::string_view(" …").size());
  }
  for (std::string_view rest = names;;) {
    const std::size_t cut = rest.find(", ");
    bool found = false;
    for (const TypeRowDef& row : rows) found = found || names_exts_of(rest.substr(0, cut), ", ", row.exts);
    if (!found) return false;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  if (lists_all)
    for (const TypeRowDef& row : rows) {
      bool listed = false;
      for (std::string_view e : row.exts) {
        for (std::string_view rest = names;;) {
          const std::size_t cut = rest.find(", ");
          listed = listed || names_ext(rest.substr(0, cut), e);
          if (cut == std::string_view::npos) break;
          rest.remove_prefix(cut + 2);
        }
      }
      if (!listed) return false;
    }
  return !names.empty();
}
static_assert(group_label_agrees(PHOTO_GROUP_LABEL, PHOTO_TYPE_ROWS, true),
              "PHOTO_GROUP_LABEL: it lists one extension of each photo row, and no other");
static_assert(group_label_agrees(RAW_GROUP_LABEL, RAW_TYPE_ROWS, false),
              "RAW_GROUP_LABEL: it lists RAW extensions only");

// Each row of FORMATS is labelled as a file-type row that admits one of its
// extensions names it ("HEIF" in "HEIC/HEIF (iPhone)", "RAF" in
// "Fujifilm (RAF)").
constexpr bool label_shown_by_type_row(const SigFormat& f) {
  if (f.label.empty()) return false;
  auto shown_in = [&](std::span<const TypeRowDef> rows) {
    for (const TypeRowDef& row : rows)
      for (std::string_view e : f.exts)
        if (row.exts.contains(e) && has_word(row.label, f.label)) return true;
    return false;
  };
  return shown_in(PHOTO_TYPE_ROWS) || shown_in(RAW_TYPE_ROWS);
}
static_assert([] {
  for (const SigFormat& f : FORMATS)
    if (!label_shown_by_type_row(f)) return false;
  return true;
}(), "FORMATS: a row's label is not the name a file-type row of its extensions gives it");

constexpr const SigFormat& format_of(SigGroup g) {
  return FORMATS[static_cast<std::size_t>(g)];
}

inline constexpr std::array<SigGroup, SIG_GROUP_COUNT> SIG_GROUPS = [] {
  std::array<SigGroup, SIG_GROUP_COUNT> a{};
  for (std::size_t i = 0; i < SIG_GROUP_COUNT; ++i) a[i] = FORMATS[i].group;
  return a;
}();

constexpr std::string_view group_name(SigGroup g) { return format_of(g).name; }
constexpr std::string_view group_label(SigGroup g) { return format_of(g).label; }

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
