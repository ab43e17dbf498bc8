/*
 * Checks the media tables against each other and against values written out here. The extension
 * sets are the base: the type rows must add up to them, and the signature groups' labels must
 * appear in the type rows. Status texts are checked by a test when the program runs and by
 * static_assert, on small hand-made tables too, while it is compiled. The tests share no changing
 * state and can run in any order.
 */
#include "media/tables.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace pixelfund {
namespace {

// An extension found in two rows counts twice in *total but once in the set: {jpg, jpeg} and {jpg}
// give a total of 3 and a set of 2. total must not be null.
ExtSet union_of(const std::vector<TypeRow>& rows, std::size_t* total) {
  ExtSet all;
  *total = 0;
  for (const auto& [label, exts] : rows) {
    *total += exts.size();
    all.insert(exts.begin(), exts.end());
  }
  return all;
}

TEST(Tables, ExtensionSetsAreDisjointAndComplete) {
  EXPECT_EQ(MB, 1048576);
  EXPECT_EQ(PHOTO_EXTS.size(), 16u);
  EXPECT_EQ(RAW_EXTS.size(), 27u);
  // One direction is enough: an extension in both sets is met while walking either of them.
  for (const auto& e : PHOTO_EXTS) EXPECT_EQ(RAW_EXTS.count(e), 0u) << e;
}

TEST(Tables, TypeRowsPartitionTheirSet) {
  struct Case { const std::vector<TypeRow>* rows; const ExtSet* set; std::size_t n; };
  // A total equal to the union's size rules out overlapping rows; a union equal to the set rules
  // out a missing or extra extension. A new row needs its count raised here.
  for (auto c : {Case{&PHOTO_TYPES, &PHOTO_EXTS, 9}, Case{&RAW_TYPES, &RAW_EXTS, 14}}) {
    EXPECT_EQ(c.rows->size(), c.n);
    std::size_t total = 0;
    ExtSet all = union_of(*c.rows, &total);
    EXPECT_EQ(total, all.size()) << "rows overlap";
    EXPECT_EQ(all, *c.set);
  }
  std::size_t p = 0, r = 0;
  EXPECT_EQ(union_of(PHOTO_TYPES, &p).size() + union_of(RAW_TYPES, &r).size(), 43u);
}

TEST(Tables, LookupsAreExact) {
  // The keys are lower case and a lookup does not fold case, so "JPG" is not found where "jpg" is.
  EXPECT_EQ(PHOTO_EXTS.count("JPG") + RAW_EXTS.count("JPG"), 0u);
  for (auto e : {"jpg", "tif", "tiff", "psb"}) EXPECT_EQ(PHOTO_EXTS.count(e), 1u) << e;
  for (auto e : {"dng", "raw", "3fr"}) EXPECT_EQ(RAW_EXTS.count(e), 1u) << e;
  for (const auto* rows : {&PHOTO_TYPES, &RAW_TYPES})
    for (const auto& row : *rows) EXPECT_EQ(row.second.count("txt"), 0u);
  // Rows are picked by position, so a row put in before index 2, 6 or 13 fails here even if its
  // extensions are right.
  const auto& sony = RAW_TYPES[2];
  EXPECT_EQ(sony.first, "Sony (ARW)");
  EXPECT_EQ(sony.second, (ExtSet{"arw", "sr2", "srf"}));
  EXPECT_EQ(PHOTO_TYPES[6].first, "HEIC/HEIF (iPhone)");
  EXPECT_EQ(RAW_TYPES[13].first, "Weitere RAW");
}

// The texts that list formats are checked against the rows when the program
// is compiled; the checks take the texts as they stand and refuse a list
// that names a format no row admits, misses a row or drops its ellipsis.
TEST(Tables, FormatListsInTextsAgreeWithTheRows) {
  EXPECT_TRUE(group_label_agrees(PHOTO_GROUP_LABEL, PHOTO_TYPE_ROWS, true));
  EXPECT_TRUE(group_label_agrees(RAW_GROUP_LABEL, RAW_TYPE_ROWS, false));
  // The last text has its ellipsis, so JPG, which is no RAW format, is the reason it must be
  // refused.
  const struct {
    std::string_view label;
    bool photo;
  } wrong[] = {
      {"Alle Fotos (JPG, PNG, GIF, BMP, WebP, TIFF, HEIC, AVIF)", true},       // no PSD row
      {"Alle Fotos (JPG, PNG, GIF, BMP, WebP, TIFF, HEIC, AVIF, PSD, SVG)", true},
      {"Alle Fotos (JPG, PNG, GIF, BMP, WebP, TIFF, HEIC, AVIF, PSD, NEF)", true},
      {"Alle Fotos", true},
      {"Alle Kamera-RAW (CR2, CR3, NEF, ARW, DNG, ORF, RW2, RAF)", false},   // no ellipsis
      {"Alle Kamera-RAW (CR2, CR3, NEF, JPG …)", false},
  };
  for (const auto& w : wrong)
    EXPECT_FALSE(w.photo ? group_label_agrees(w.label, PHOTO_TYPE_ROWS, true)
                         : group_label_agrees(w.label, RAW_TYPE_ROWS, false))
        << w.label;

  // Each row's label is the name its file-type row gives it.
  const std::pair<SigGroup, std::string_view> labels[] = {
      {SigGroup::jpg, "JPEG"}, {SigGroup::png, "PNG"}, {SigGroup::gif, "GIF"}, {SigGroup::bmp, "BMP"},
      {SigGroup::webp, "WebP"}, {SigGroup::tiff, "TIFF"}, {SigGroup::bmff, "HEIF"}, {SigGroup::raf, "RAF"},
      {SigGroup::crw, "CRW"}, {SigGroup::mrw, "MRW"}, {SigGroup::x3f, "X3F"}, {SigGroup::psd, "PSD"},
  };
  // A group without an entry would be passed over unseen by the loop below, so the test ends here
  // when the counts differ.
  ASSERT_EQ(std::size(labels), SIG_GROUP_COUNT);
  for (const auto& [g, label] : labels) {
    EXPECT_EQ(group_label(g), label) << group_name(g);
    EXPECT_TRUE(label_shown_by_type_row(format_of(g))) << label;
  }
  // A label no type row of its extensions gives, or one only inside a
  // longer word ("CR2" is not "CR"), is refused.
  SigFormat f = format_of(SigGroup::crw);
  for (std::string_view bad : {"CR", "Canon CRW", "RAF", "", "JPEG"}) {
    f.label = bad;
    EXPECT_FALSE(label_shown_by_type_row(f)) << bad;
  }
  EXPECT_TRUE(has_word("Canon (CR3/CR2/CRW)", "CR2"));
  // The slash and the brackets end a word, so CR2 stands alone, while CR is followed by another
  // character each time.
  EXPECT_FALSE(has_word("Canon (CR3/CR2/CRW)", "CR"));
}

TEST(Tables, EveryStatusHasOneLabel) {
  const std::pair<FindStatus, std::string_view> expected[] = {
      {FindStatus::ok, "Vollständig"},
      {FindStatus::partial, "Evtl. unvollständig"},
      {FindStatus::open, "Ende geschätzt"},
      {FindStatus::fs_good, "Gut"},
      {FindStatus::fs_exists, "Vorhanden"},
      {FindStatus::fs_overwritten, "Überschrieben"},
      {FindStatus::fs_nometa, "Keine Metadaten"},
      {FindStatus::fs_empty, "0 KB"}};
  // The loop looks up the expected rows only; comparing the sizes catches a table row that has no
  // entry here.
  EXPECT_EQ(std::size(STATUS_TEXT), std::size(expected));
  for (const auto& [k, v] : expected) EXPECT_EQ(status_text(k), v);
}

// The table's check, when the program is compiled, refuses a missing row,
// rows out of order and a row without its label.
constexpr StatusRow ROWS_SHORT[] = {
    {FindStatus::ok, "a"}, {FindStatus::partial, "b"}, {FindStatus::open, "c"},
    {FindStatus::fs_good, "d"}, {FindStatus::fs_exists, "e"}, {FindStatus::fs_overwritten, "f"},
    {FindStatus::fs_nometa, "g"}};
constexpr StatusRow ROWS_SWAPPED[] = {
    {FindStatus::ok, "a"}, {FindStatus::open, "c"}, {FindStatus::partial, "b"},
    {FindStatus::fs_good, "d"}, {FindStatus::fs_exists, "e"}, {FindStatus::fs_overwritten, "f"},
    {FindStatus::fs_nometa, "g"}, {FindStatus::fs_empty, "h"}};
constexpr StatusRow ROWS_UNLABELLED[] = {
    {FindStatus::ok, "a"}, {FindStatus::partial, "b"}, {FindStatus::open, "c"},
    {FindStatus::fs_good, "d"}, {FindStatus::fs_exists, ""}, {FindStatus::fs_overwritten, "f"},
    {FindStatus::fs_nometa, "g"}, {FindStatus::fs_empty, "h"}};
// The control for the three tables above: each differs from this one in a single respect, so its
// refusal can be put down to that.
constexpr StatusRow ROWS_WHOLE[] = {
    {FindStatus::ok, "a"}, {FindStatus::partial, "b"}, {FindStatus::open, "c"},
    {FindStatus::fs_good, "d"}, {FindStatus::fs_exists, "e"}, {FindStatus::fs_overwritten, "f"},
    {FindStatus::fs_nometa, "g"}, {FindStatus::fs_empty, "h"}};
static_assert(!status_rows_complete(ROWS_SHORT));
static_assert(!status_rows_complete(ROWS_SWAPPED));
static_assert(!status_rows_complete(ROWS_UNLABELLED));
static_assert(status_rows_complete(ROWS_WHOLE));
static_assert(status_text(FindStatus::partial) == "Evtl. unvollständig");
static_assert(status_text(FindStatus::fs_empty) == "0 KB");

}  // namespace
}  // namespace pixelfund
