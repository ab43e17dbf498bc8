// Saving files into the destination folder: names the destination takes,
// the type sub-folders, and files that carry a name saying they are
// incomplete until every byte is written and on the destination.
//
// The invariant: nothing in the destination is followed, emptied or
// replaced. Folders are made with mkdirat and opened without following a
// link; files are created with O_CREAT|O_EXCL|O_NOFOLLOW inside an opened
// folder under "<Name>_unvollstaendig<.ext>", and get their plain name only
// by a rename that cannot replace an entry: the system's no-replace rename
// where the filesystem has one, else a new hard link, else an empty file of
// our own created exclusively under the plain name and renamed over (checked,
// right before the rename, to be still that empty file of ours).
//
// A type folder is used only when it is a real folder (not a link) owned by
// root or by the invoking user, whether it was there or is made here;
// anything else in its place ends the run (OsError naming the path).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pixelfund::app {

// Added to the name of a file that is not (yet) a complete copy, before its
// extension.
inline constexpr const char* INCOMPLETE_SUFFIX = "_unvollstaendig";

// How the data of a batch of files is brought onto the destination before
// any of them gets its plain name.
enum class FlushWay {
  // Each file's own flush (fsync).
  each_file,
  // One flush of the destination's whole filesystem (Linux: syncfs, which
  // reports every write-back error of that filesystem since the
  // destination was opened, on Linux 5.8 and later). The files are closed
  // as soon as they are written. A destination on a filesystem that syncfs
  // does not reach (FUSE, network filesystems) is flushed file by file.
  filesystem,
  // Each file's own flush, then one flush of the drive's own cache through
  // the last of them (macOS: fsync only hands the data to the drive,
  // F_FULLFSYNC has the drive write it). Where the drive or filesystem has
  // no such flush (ENOTSUP, EINVAL, ENOTTY), the files' flushes stand.
  each_file_then_drive,
};

// The system calls of saving that tests replace. Each returns what the
// system call returns (a descriptor or 0, or -1 with errno set).
struct SaveCalls {
  std::function<int(int dir, const char* name, int flags, mode_t mode)> open_at;
  std::function<int(int dir, const char* name, mode_t mode)> mkdir_at;
  // Renames `from` to `to` inside `dir` only when nothing is at `to`
  // (EEXIST else). Fails with EINVAL, ENOSYS, ENOTSUP or EOPNOTSUPP where
  // the filesystem or system has no such rename.
  std::function<int(int dir, const char* from, const char* to)> rename_noreplace;
  std::function<int(int dir, const char* from, const char* to)> link_at;
  // Renames `from` to `to` inside `dir`, replacing what is at `to` (used
  // only over an empty placeholder of our own).
  std::function<int(int dir, const char* from, const char* to)> rename_over;
  // The largest file the filesystem of the folder `dir` holds, or -1 when
  // it sets no limit the program knows of (FAT12/16/32: 4 GiB - 1).
  std::function<std::int64_t(int dir)> file_size_limit;
  // Brings a file's data onto the destination (fsync).
  std::function<int(int fd)> flush;
  // Brings every file of the filesystem that holds `fd` onto it (syncfs).
  std::function<int(int fd)> flush_filesystem;
  // Has the drive under `fd` write its own cache (fcntl F_FULLFSYNC).
  std::function<int(int fd)> flush_drive;
  std::function<int(int fd)> close;
  // The way batches are flushed; system() picks the platform's.
  FlushWay flush_way = FlushWay::each_file;

  static SaveCalls system();
};

// A descriptor that closes itself on error paths; where the close matters,
// close() reports its result.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { (void)close(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor (through `closer` when given); 0 or the errno of
  // a failed close. The descriptor is gone either way.
  [[nodiscard]] int close(const std::function<int(int)>& closer = {});

 private:
  int fd_;
};

// A name split into base and extension: the extension, dot included, is the
// text from the last "." on, when something other than "." stands before
// that dot; otherwise it is empty.
std::pair<std::string, std::string> split_extension(const std::string& name);

// Name k of the sequence name, base_1 + ext, base_2 + ext, ... within `max`
// bytes (the base cut on a character boundary).
std::string numbered_name(const std::string& name, std::int64_t k, std::size_t max = SIZE_MAX);

// Name k of the incomplete names of `name`: base + "_unvollstaendig" + ext,
// then base + "_unvollstaendig_1" + ext, ... within `max` bytes.
std::string incomplete_name(const std::string& name, std::int64_t k, std::size_t max = SIZE_MAX);

// A name from the medium as one file name that FAT, exFAT, NTFS and the
// system's own filesystems take: "/", NUL, control characters and
// " * : < > ? \ | replaced by "_", so are dots and blanks at its end; "."
// and ".." (and the empty name) become "unbenannt"; cut on a character
// boundary to `max_bytes`, extension kept.
std::string safe_file_name(const std::string& name, std::size_t max_bytes = 255);

// The plainer names tried when the destination refuses a name: first the
// name in ASCII letters, digits, "-", "_" and "." only, shortened; then
// "datei" with the extension so written.
std::vector<std::string> plainer_names(const std::string& name);

// The largest file FAT12, FAT16 and FAT32 hold.
inline constexpr std::int64_t FAT_MAX_FILE = (std::int64_t{1} << 32) - 1;

// Why a file could not be saved.
enum class SaveFailure {
  full,              // ENOSPC, EDQUOT
  write_protected,   // EROFS
  name_not_allowed,  // EINVAL, ENAMETOOLONG, EILSEQ
  no_write_rights,   // EACCES, EPERM
  too_big,           // EFBIG: larger than the destination holds in one file
  write_error,       // any other errno, named in the text
  other,             // an error without an errno: its own text
};
// The number of kinds: the last one + 1.
inline constexpr std::size_t SAVE_FAILURE_COUNT = static_cast<std::size_t>(SaveFailure::other) + 1;

// The text of each kind for the user, in the order of SaveFailure. A write
// error's text gets the errno's name in brackets ("Schreibfehler (EIO)");
// an other failure's text is the error's own.
struct SaveFailureRow {
  SaveFailure kind;
  std::string_view text;
};
inline constexpr SaveFailureRow SAVE_FAILURE_TEXT[] = {
    {SaveFailure::full, "Ziel voll"},
    {SaveFailure::write_protected, "Ziel schreibgeschützt"},
    {SaveFailure::name_not_allowed, "Name nicht erlaubt"},
    {SaveFailure::no_write_rights, "Keine Schreibrechte im Zielordner"},
    {SaveFailure::too_big, "Datei zu groß für das Ziel (FAT32: höchstens 4 GB je Datei)"},
    {SaveFailure::write_error, "Schreibfehler"},
    {SaveFailure::other, ""},
};
// Whether `rows` holds one row per kind, in the order of SaveFailure, each
// with a text but the other failure's.
template <std::size_t N>
constexpr bool save_failure_rows_complete(const SaveFailureRow (&rows)[N]) {
  if (N != SAVE_FAILURE_COUNT) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
    if (rows[i].text.empty() != (rows[i].kind == SaveFailure::other)) return false;
  }
  return true;
}
static_assert(save_failure_rows_complete(SAVE_FAILURE_TEXT), "SAVE_FAILURE_TEXT: one row per SaveFailure, in its order");

// The reason given for a find larger than the destination holds in one file.
inline constexpr std::string_view TOO_BIG_REASON = SAVE_FAILURE_TEXT[static_cast<std::size_t>(SaveFailure::too_big)].text;

// One reason why files could not be saved: its kind, and what its text
// names besides (the errno of a write error, the text of an other failure).
// The recovery's end text gives one line to each reason.
struct SaveFailureReason {
  SaveFailure kind = SaveFailure::other;
  int err = 0;          // write_error only
  std::string message;  // other only
  bool operator==(const SaveFailureReason&) const = default;
};

// The reason of a failure with the errno `err`.
SaveFailureReason save_failure(int err);
// The reason of a failure without an errno, told by its own text.
SaveFailureReason save_failure(std::string message);

// Why a file could not be saved, for the user: "Ziel voll",
// "Ziel schreibgeschützt", "Name nicht erlaubt", "Keine Schreibrechte im
// Zielordner", TOO_BIG_REASON, "Schreibfehler (EIO)" with the errno's name,
// or the other failure's own text.
std::string save_failure_text(const SaveFailureReason& reason);

// The symbolic name of an errno value ("EIO"), or "errno <n>" for one this
// table does not know.
std::string errno_name(int err);

// A file being written into the destination, under its incomplete name.
struct NewFile {
  int dir = -1;           // the folder it is in (held by the Destination)
  Fd fd;                  // open for writing
  std::string name;       // its name now
  std::string wanted;     // the name it gets when complete (before numbering)
  std::int64_t k = 0;     // `name` is incomplete name k of `wanted`
  std::int64_t size = 0;  // bytes written into it
};

// How a file written into the destination ended.
struct SavedFile {
  std::string name;   // its name in the end
  bool whole = false; // a complete copy under its plain name
  int err = 0;        // not 0: it could not be saved (flush, close or rename)
};

// The destination folder of one recovery run.
class Destination {
 public:
  // Opens the folder `path`; raises OsError.
  explicit Destination(const std::string& path, SaveCalls calls = SaveCalls::system());
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination();

  // The open sub-folder for a type ("JPG"), made when missing. It can be
  // used when it is a real folder (not a link) owned by root or by the
  // invoking user, also right after it is made; one that is made here is
  // given to the invoking user. Raises OsError naming the folder's path when
  // it cannot be made or used (a file, a link or a folder of another user in
  // its place).
  int folder(const std::string& type);

  // A new file for `name` (a safe name) in `dir`, created exclusively under
  // the first free incomplete name, with the process's default permissions
  // and given to the invoking user. When the destination refuses the name
  // (EINVAL, ENAMETOOLONG, EILSEQ, EPERM), plainer names are tried. A file
  // of `size` bytes that the folder's filesystem cannot hold is not created
  // (OsError EFBIG). Raises OsError.
  NewFile create(int dir, const std::string& name, std::int64_t size = 0);

  // Files whose copy has ended wait here until their data is flushed
  // together: `whole` ones then get their plain free name, the others keep
  // their incomplete one.
  void settle_later(NewFile file, bool whole);
  std::size_t pending_files() const { return pending_.size(); }
  std::int64_t pending_bytes() const { return pending_bytes_; }
  // Flushes the waiting files in the way of the calls (FlushWay), closes
  // them and then names the whole ones, in the order they were given. A
  // flush that fails keeps its files' incomplete names: a file's own flush
  // for that file, a flush of the filesystem or the drive for every file of
  // the batch.
  std::vector<SavedFile> settle();
  // The same when a batch is full: for files flushed one by one, when more
  // than twice SETTLE_FILES or SETTLE_BYTES wait, all but the newest
  // SETTLE_FILES and SETTLE_BYTES (whose write-back goes on while the next
  // files are copied); for a flush of the filesystem, which writes every
  // file anyway, all of them once SETTLE_FS_FILES or SETTLE_BYTES wait:
  // that batch is flushed and named on a thread of its own while the next
  // files are copied, and its results come with the next settle_older() or
  // settle().
  std::vector<SavedFile> settle_older();
  // After the last settle(): brings the names given onto the destination
  // too (the folders' entries), so that the drive can be taken away. Its
  // errors change nothing: the files have their names already.
  void flush_names();

  // Removes a file of ours that holds nothing worth keeping (no byte of its
  // find could be read), when its name still names it; closes it.
  void discard(NewFile& file);

  // Gives the flushed and closed file `from` in `dir` the first free name of
  // the sequence of `wanted`, never replacing an entry; returns that name.
  // Raises OsError.
  std::string name_whole(int dir, const std::string& from, const std::string& wanted);

 private:
  struct Folder;
  Folder& folder_of(int dir);
  enum class RenameWay { noreplace, link, reserve };
  // A file waiting for the flush of its batch: closed already (`err`: its
  // close failed) where the whole filesystem is flushed.
  struct Pending {
    NewFile file;
    bool whole = false;
    int err = 0;
  };
  // Settles the `n` files that have waited longest.
  std::vector<SavedFile> settle_first(std::size_t n);
  // Flushes a batch (`fs_fd`: the descriptor whose flush of the filesystem
  // answers for it), closes its files and names the whole ones.
  std::vector<SavedFile> flush_and_name(std::vector<Pending> files, int fs_fd);
  // The results of the batch being flushed on its own thread, once it is
  // done (none when there is none).
  std::vector<SavedFile> wait_flushing();
  // One try of name k; true when `from` now has that name, false when the
  // name is taken. Raises OsError.
  bool try_name(Folder& f, const std::string& from, const std::string& cand);
  std::string name_whole_locked(int dir, const std::string& from, const std::string& wanted);

  SaveCalls calls_;
  std::string path_;
  Fd dest_;
  // The type folders and the names known to be taken: used by the copy
  // (folder, create) and by the naming of a batch, which runs beside it.
  mutable std::mutex names_lock_;
  std::map<std::string, std::unique_ptr<Folder>> types_;  // type -> its folder
  std::vector<Pending> pending_;
  std::int64_t pending_bytes_ = 0;
  // Where the whole filesystem is flushed: the batch whose flush and names
  // run on a thread of their own while the next files are copied, and the
  // descriptor whose flush answers for the batch being gathered. It is
  // opened before that batch's first file, so that a write-back error of
  // one of its files is reported to its own flush (a flush reports the
  // errors since its descriptor was opened or last flushed), never only to
  // that of an earlier batch.
  std::future<std::vector<SavedFile>> flushing_;
  Fd batch_fd_;
};

// Files and bytes that wait for one flush of files flushed one by one (at
// most twice as many wait: each holds a descriptor until then).
inline constexpr std::size_t SETTLE_FILES = 64;
inline constexpr std::int64_t SETTLE_BYTES = std::int64_t{128} << 20;
// Files that wait for one flush of the filesystem (they hold no
// descriptor): a flush costs a journal commit, so small files share one.
inline constexpr std::size_t SETTLE_FS_FILES = 4096;
// Files from this size on are handed to the system's write-back at once, so
// that their batch's flush finds little left to write.
inline constexpr std::int64_t EARLY_WRITEBACK_BYTES = std::int64_t{1} << 20;

}  // namespace pixelfund::app
