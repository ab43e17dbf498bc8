#include "media/tables.h"

namespace pixelfund {

namespace {

// Every extension lies in exactly one row of the two lists: the rows of a
// list split its extension set, and the photo and RAW sets share nothing.
template <std::size_t N>
constexpr bool each_ext_in_one_row(const TypeRowDef (&rows)[N]) {
  for (const TypeRowDef& row : rows)
    for (std::string_view e : row.exts)
      if (type_rows_admitting(e) != 1) return false;
  return true;
}
static_assert(each_ext_in_one_row(PHOTO_TYPE_ROWS) && each_ext_in_one_row(RAW_TYPE_ROWS),
              "an extension is admitted by more than one file-type row");

template <std::size_t N>
std::vector<TypeRow> type_rows(const TypeRowDef (&rows)[N]) {
  std::vector<TypeRow> v;
  for (const TypeRowDef& row : rows) v.emplace_back(std::string(row.label), row.exts.to_set());
  return v;
}

ExtSet union_of(const std::vector<TypeRow>& rows) {
  ExtSet all;
  for (const auto& [label, exts] : rows) all.insert(exts.begin(), exts.end());
  return all;
}

}  // namespace

const std::vector<TypeRow> PHOTO_TYPES = type_rows(PHOTO_TYPE_ROWS);
const std::vector<TypeRow> RAW_TYPES = type_rows(RAW_TYPE_ROWS);

const ExtSet PHOTO_EXTS = union_of(PHOTO_TYPES);
const ExtSet RAW_EXTS = union_of(RAW_TYPES);

}  // namespace pixelfund
