// Texts the result list makes of a find, also used by the preview caption
// and the recovery.
#pragma once

#include <cstdint>
#include <string>

namespace pixelfund::ui {

// "carved_" + the offset in upper-case hexadecimal (at least 12 digits) +
// "." + ext: offset 1048576 and "jpg" give carved_000000100000.jpg.
std::string carved_name(std::int64_t offset, const std::string& ext);

// A capture date text YYYY-MM-DD_hh-mm-ss as shown: "YYYY-MM-DD hh:mm:ss".
std::string taken_display(const std::string& taken);

}  // namespace pixelfund::ui
