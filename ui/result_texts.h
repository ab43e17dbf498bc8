// Texts the result list makes of a find, also used by the preview caption.
#pragma once

#include <cstdint>
#include <string>

namespace pixelfund::ui {

// A capture date text YYYY-MM-DD_hh-mm-ss as shown: "YYYY-MM-DD hh:mm:ss".
std::string taken_display(const std::string& taken);

}  // namespace pixelfund::ui
