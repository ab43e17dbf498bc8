// The names a find is given where it is found and shown.
#include "media/found_item.h"

#include <cstdio>
#include <utility>

namespace pixelfund {

FoundItem FoundItem::carved(std::int64_t offset, std::int64_t size, std::string ext,
                            FindStatus status) {
  FoundItem item;
  item.method = FindMethod::carve;
  item.offset = offset;
  item.size = size;
  // Must come before `ext` is moved from, or the name would lose its extension.
  item.name = carved_name(offset, ext);
  item.ext = std::move(ext);
  item.status = status;
  return item;
}

std::string carved_name(std::int64_t offset, std::string_view ext) {
  char hex[32];
  // 12 is a minimum width: a 64-bit offset takes up to 16 digits, which fit in `hex` with the
  // terminator.
  std::snprintf(hex, sizeof hex, "%012llX", static_cast<unsigned long long>(offset));
  std::string name = "carved_";
  name += hex;
  name += '.';
  name += ext;
  return name;
}

std::string type_name(std::string_view ext) {
  std::string s(ext);
  for (char& c : s) {
    // Plain range test, independent of the locale: "mp4" gives "MP4", and bytes outside a-z stay.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace pixelfund
