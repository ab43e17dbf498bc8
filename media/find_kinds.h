// The kinds that tell finds apart: how a find was found and what is known
// of its bytes. Apart from the find's record, so that the program tables
// (media/tables.h) can name them and the record can name the tables.
#pragma once

#include <cstddef>

namespace pixelfund {

// How a find was found: by its signature on the raw medium (deep scan), or
// as an entry of a filesystem (filesystem scan).
enum class FindMethod { carve, fs };

// The scan method the user chose: the deep scan of the raw medium, or the
// filesystem scan.
enum class ScanMode { carve, fs };

// What is known of a find's bytes. The deep scan gives ok (its end found,
// its bytes read), partial (bytes may be missing) and open (its end
// estimated); the filesystem scan gives fs_good (a deleted file with its
// metadata), fs_exists (a file that exists), fs_overwritten (a deleted name
// whose metadata is in use again), fs_nometa (a deleted name without
// metadata), fs_empty (a deleted file of size 0), and partial when its
// blocks or bytes are in doubt. Their labels: STATUS_TEXT (media/tables.h).
enum class FindStatus { ok, partial, open, fs_good, fs_exists, fs_overwritten, fs_nometa, fs_empty };
// The number of statuses: the last one + 1.
inline constexpr std::size_t FIND_STATUS_COUNT = static_cast<std::size_t>(FindStatus::fs_empty) + 1;

}  // namespace pixelfund
