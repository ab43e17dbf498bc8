// Texts from other programs and from media as well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pixelfund {

// `bytes` as UTF-8 text: well-formed text stays unchanged, and each
// ill-formed sequence (the longest start of a sequence that could still
// have become valid, else a single byte) is replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace pixelfund
