// Program-wide tables: the size unit, the picture extensions, the file-type
// choices and the labels of the find statuses. Built once, never changed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pixelfund {

inline constexpr std::int64_t MB = 1048576;

// Lower-case extensions without the dot; look-ups are exact.
using ExtSet = std::set<std::string, std::less<>>;
using TypeRow = std::pair<std::string, ExtSet>;  // (label, extensions)

extern const ExtSet PHOTO_EXTS;                   // 16 photo extensions
extern const ExtSet RAW_EXTS;                     // 27 camera RAW extensions
extern const std::vector<TypeRow> PHOTO_TYPES;    // 9 rows, display order
extern const std::vector<TypeRow> RAW_TYPES;      // 14 rows, display order
extern const std::map<std::string, std::string, std::less<>> STATUS_TEXT;

}  // namespace pixelfund
