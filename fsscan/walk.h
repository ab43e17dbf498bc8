// What the directory walks of the filesystem scan and the allocation map
// share beyond The Sleuth Kit: their cost counters and the rule for
// metadata found by address.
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
  // Directories that could not be read, or only in part (an unreadable
  // sector, or their data behind the end of a cut-short medium).
  std::int64_t dirs_unreadable = 0;
};

// Whether metadata loaded by its address, for a directory entry that the
// library listed without metadata, is taken as the entry's metadata.
// Unallocated metadata is the deleted file's own; on NTFS only while its
// sequence number is the name record's or one above (a delete raises it by
// one; more means the record was used again since). Allocated metadata of a
// deleted name belongs to the file that now uses the record: taken, so that
// the entry shows as overwritten. Allocated metadata of a live name is not
// taken (it is not the file the name was made for).
bool take_meta_by_address(bool ntfs, bool name_unalloc, bool meta_unalloc, std::uint32_t name_seq,
                          std::uint32_t meta_seq);

}  // namespace pixelfund
