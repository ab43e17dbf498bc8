// What the directory walks of the filesystem scan and the allocation map
// share beyond The Sleuth Kit: their cost counters.
#pragma once

#include <cstdint>

namespace pixelfund {

// Counters of directory walks, added up over every filesystem walked. They
// show what a walk costs on a damaged medium (folders reached by many names,
// folders of many entries) in a way that does not depend on the machine.
struct WalkCounts {
  // Directories opened and gone through.
  std::int64_t dirs_read = 0;
  // Most directory entries held in memory at once by open directories.
  std::int64_t most_entries_held = 0;
  // Most directories waiting to be walked at once.
  std::int64_t most_pending = 0;
};

}  // namespace pixelfund
