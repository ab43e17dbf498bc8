// The directory walk that the filesystem scan and the allocation map share:
// how an entry is read from the library and in which order, and how often,
// the directories of one filesystem are entered. Only in builds with The
// Sleuth Kit (PIXELFUND_HAVE_TSK).
#pragma once

#include "fsscan/sleuthkit.h"

#if PIXELFUND_HAVE_TSK

#include <tsk/libtsk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "fsscan/fs_geometry.h"
#include "fsscan/walk.h"

namespace pixelfund {

using TskFileHold = std::unique_ptr<TSK_FS_FILE, void (*)(TSK_FS_FILE*)>;
using TskDirHold = std::unique_ptr<TSK_FS_DIR, void (*)(TSK_FS_DIR*)>;

// One directory entry as both walks see it.
struct TskEntry {
  // The library's file of the listed entry, with its name record.
  TskFileHold listed{nullptr, tsk_fs_file_close};
  // Its metadata loaded by address, when the listing gave none and the
  // loaded metadata was taken (take_meta_by_address).
  TskFileHold by_addr{nullptr, tsk_fs_file_close};
  // Raw name bytes (up to the first NUL); never "." or "..".
  std::string_view name;
  // The entry's metadata, or null.
  const TSK_FS_META* meta = nullptr;
  bool name_unalloc = false;
  bool meta_unalloc = false;
  bool is_dir = false;
  // A folder the library makes up ($OrphanFiles: the files whose folder is
  // gone); entered only where WalkRules::enter_orphans says so.
  bool is_virtual_dir = false;
  // The folder it is listed in could not be read completely (walk_tree).
  bool in_incomplete_dir = false;
  // The folder it is listed in was reached through live names only (the
  // root, or a live name in such a folder).
  bool in_live_dir = false;
  // Named by no folder that could be read: found by walk_lost_entries in
  // the clusters of a zero-filled FAT sector.
  bool lost = false;

  // The file that holds `meta` (the content is read through it).
  TSK_FS_FILE* holder() const { return by_addr ? by_addr.get() : listed.get(); }
  // The same, handed over: the entry lets go of it.
  TskFileHold take_holder() { return by_addr ? std::move(by_addr) : std::move(listed); }
};

enum class EntryRead { ok, skip, failed };

// Reads entry `i` of `dir` into `out`: skip for an entry without a name
// record or name bytes and for "." and ".."; failed when the library cannot
// give the entry. When the listing has no metadata for an entry whose name
// points to a metadata address, that metadata is loaded and taken as
// take_meta_by_address says (NTFS lists every deleted file that way).
EntryRead read_entry(TSK_FS_INFO* fs, TSK_FS_DIR* dir, std::size_t i, TskEntry& out);

// The root directory of `fs` (the folder the path "/" names); null when the
// library cannot read it. `complete`, when given, tells whether every read
// of its own bytes gave the medium's bytes (an unreadable sector in it, or
// its data past the end of a cut-short medium, leaves it incomplete; an
// unreadable sector the library met elsewhere on the way does not).
TskDirHold open_root(TSK_FS_INFO* fs, bool* complete = nullptr, const FsGeometry* geometry = nullptr);

// The bytes of the medium that hold what the library read for `file` as its
// own: its data runs, on the FAT family the FAT entries of its clusters, on
// NTFS its MFT record; none where they cannot be told. `with_data` false
// leaves the data runs out (the structures only).
std::optional<std::vector<ByteSpan>> own_bytes(TSK_FS_INFO* fs, TSK_FS_FILE* file, const FsGeometry* geometry,
                                               bool with_data = true);

class ImgReadWatch;
// Whether bytes of `file`'s own (own_bytes) reached the library as zeros at
// any time (parts of the FAT are read while the filesystem is opened), or
// were lost by a read in the watch's time; every lost byte counts where they
// cannot be told.
bool lost_own(TSK_FS_INFO* fs, TSK_FS_FILE* file, const ImgReadWatch& watch, const FsGeometry* geometry,
              bool with_data = true);

struct WalkRules {
  // Directories this deep or deeper (the root's sub-directories are at
  // depth 1) are not entered.
  std::size_t max_depth = SIZE_MAX;
  // An entry that the library cannot give raises OsError(EIO); otherwise it
  // is skipped. An entry that an unreadable sector keeps from the library is
  // always skipped (its directory counts as not fully read).
  bool entry_errors_raise = false;
  // The filesystem's layout (fs_geometry.h), when known: tells which reads
  // were a folder's own.
  const FsGeometry* geometry = nullptr;
  // Enter the library's folder of orphan files on NTFS: the files of a
  // deleted folder whose MFT record is lost are listed there. (On the FAT
  // family the library finds them by reading every cluster, so it is not
  // entered there.)
  bool enter_orphans = false;
};

// Called with each entry read and the path of its directory (the root's is
// the empty text, a sub-directory's is its parent's + "/" + its name).
// Answers true to enter a directory entry; ignored for other entries.
using WalkVisit = std::function<bool(TskEntry&, const std::string& dir_path)>;

// Walks the directory tree of `fs` from `root` (open_root). A directory is
// opened only when its turn comes, so one directory at a time is held in
// memory. Every directory is walked once: it is known by its metadata
// address, on FAT and exFAT by its first data block (there every name of a
// folder has an address of its own). Directories met through live names are
// walked first, depth first, the last one met first; those met only through
// deleted names (name or metadata unallocated) wait until no other is left,
// so that a deleted name never takes a live folder's place. A directory
// that cannot be read (an unreadable sector, or its data past the end of a
// cut-short medium) is skipped, and one read only in part gives the entries
// it has; both count in `counts->dirs_unreadable`. The library reads the
// folders and entries as structures (StructureReads): an unreadable sector
// in a folder reaches it as zeros, and the folder's readable entries are
// walked; `visit` is called outside, so a file's content read there is no
// structure read. `stop` is asked before
// every directory and every entry; answers false when it ended the walk.
// `counts` (may be null) is added to.
bool walk_tree(TSK_FS_INFO* fs, TskDirHold root, const std::function<bool()>& stop,
               const WalkVisit& visit, const WalkRules& rules, WalkCounts* counts);

// FAT family: the clusters [first, end) whose entries in the first FAT (the
// one the library reads) reached the library as zeros: an unreadable sector
// with no readable copy in the other FAT, or on exFAT, which keeps one FAT,
// any unreadable FAT sector. A folder whose chain runs through them ends
// there, and the entries of its later clusters are named by no folder.
// Ascending and merged; none where nothing of the FAT was zero-filled.
std::vector<std::pair<std::int64_t, std::int64_t>> zero_filled_fat_clusters(TSK_FS_INFO* fs, const FsGeometry& g);

// The bounds and the cost of a search for entries in the clusters of
// zero-filled FAT sectors (walk_lost_entries).
struct LostEntrySearch {
  // Clusters and bytes searched at most. The clusters are taken in the
  // order of their FAT sectors; those beyond the bound are not searched.
  // (fs_scan takes the bound from its options.)
  std::int64_t max_clusters = 4096;
  std::int64_t max_bytes = std::int64_t{64} << 20;
  // Entries the library hands over at most (the rest is dropped).
  std::size_t max_entries = 65536;
  // What the search did: the clusters searched and those left out.
  std::int64_t clusters_searched = 0;
  std::int64_t clusters_left = 0;
};

// Called with each entry the search finds (its name the one the library
// gives it, on FAT the short 8.3 name; its metadata as the library reads it
// from the entry; in a found folder, the name its entries give it, on FAT
// the long name) and the path of the folder it is listed in; answers true
// to enter a folder found.
using LostVisit = std::function<bool(TskEntry&, const std::string& dir_path)>;

// FAT family: the entries of the clusters zero_filled_fat_clusters gives,
// as The Sleuth Kit's own orphan search finds them (its inode walk over
// the unallocated entries that no folder names), but only over those
// clusters, not over the whole data area. The library reads them as
// structures. An entry at an address that `named` answers true for (the
// walk of the folders met it) is left out. Each entry is visited with the
// path "/$OrphanFiles", the folder the library lists them in. A folder
// among them that `visit` enters is searched the same way, in the clusters
// its own entry gives (its metadata opened by address): not with the
// library's folder open, which, for a folder it met through no other,
// looks for its parent among all orphan files of the filesystem and reads
// the whole data area. Its entries are visited with the path
// "/$OrphanFiles/<folder name>"; found folders are entered 8 deep at most,
// no cluster is searched twice, and every entry is visited once. The
// bounds of `search` hold for all clusters together; at most 16 separate
// stretches of clusters are searched (for each, the library reads every
// folder once more to learn which sectors hold folders); the clusters of
// the others count as left out. `stop` is asked between entries; answers
// false when it ended the search.
bool walk_lost_entries(TSK_FS_INFO* fs, const FsGeometry& g, const std::function<bool()>& stop,
                       const std::function<bool(std::uint64_t)>& named, const LostVisit& visit,
                       LostEntrySearch& search);

}  // namespace pixelfund

#endif  // PIXELFUND_HAVE_TSK
