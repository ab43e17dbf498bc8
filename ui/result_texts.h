// Texts the result list makes of a find, also used by the preview caption.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/found_item.h"

namespace pixelfund::ui {

// A capture date text YYYY-MM-DD_hh-mm-ss as shown: "YYYY-MM-DD hh:mm:ss".
std::string taken_display(const std::string& taken);

// The nine display values of the row of `item`, whose index is `idx`, in
// column order: index, name, type, deleted, capture date, method, size,
// info, status.
std::vector<std::string> row_values(const FoundItem& item, std::int64_t idx);

}  // namespace pixelfund::ui
