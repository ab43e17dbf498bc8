// The code's name of a find status ("ok", "fs_good"), for the lines tests
// compare and print.
#pragma once

#include <string>

#include "media/found_item.h"

namespace pixelfund::testing {

inline std::string status_name(FindStatus s) {
  switch (s) {
    case FindStatus::ok: return "ok";
    case FindStatus::partial: return "partial";
    case FindStatus::open: return "open";
    case FindStatus::fs_good: return "fs_good";
    case FindStatus::fs_exists: return "fs_exists";
    case FindStatus::fs_overwritten: return "fs_overwritten";
    case FindStatus::fs_nometa: return "fs_nometa";
    case FindStatus::fs_empty: return "fs_empty";
  }
  return "status " + std::to_string(static_cast<int>(s));
}

}  // namespace pixelfund::testing
