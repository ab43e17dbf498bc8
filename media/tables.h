// Program-wide tables: the size unit, the picture extensions, the file-type
// choices and the labels of the find statuses. Built once, never changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/found_item.h"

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
