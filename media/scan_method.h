// A scan method: one way of finding pictures on a source. Each method
// describes itself in one place (its name, its label, whether it reads the
// raw medium or a filesystem on it, the tag its finds carry) and runs on a
// source with its options, handing its finds and its progress to a sink. It
// sees nothing else: the scan job (app/scan_job.h) opens the medium, unmounts
// a drive, adds the capture date and the deleted state of every find and
// watches for a drive that does not answer, for every method alike. The
// methods of the program are one list (app/scan_methods.h); a new method is
// one file and one line there.
//
// How a find's bytes are read follows from its tag (FoundItem::method), and
// the find reader (media/find_reader.h) is the one place that reads them:
// FIND_METHODS below says, per tag, what the reader needs and how the find
// is shown, so that no caller branches on the tag itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "media/bad_areas.h"
#include "media/found_item.h"
#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// What a method reads.
enum class MethodNeeds {
  raw_medium,  // the medium byte by byte: the job opens a reader of it
  filesystem,  // the filesystems on it: the method opens the medium itself
};

// What is known of the finds of one tag.
struct FindMethodInfo {
  FindMethod tag;
  // The result list's text for the method ("Dateisystem (<label>)" takes the
  // find's filesystem label after it).
  const char* label;
  MethodNeeds needs;
  // True: the find is `size` bytes at `offset` of the scanned medium, read
  // through a reader of it. False: its bytes are where its filesystem puts
  // them (FoundItem::content), read through its own volume, one read at a
  // time under the session's fs_read_lock outside the scan.
  bool at_offset;
  // A recovered copy may be named by its capture date (a filesystem find
  // keeps its own name).
  bool named_by_date;
};

inline constexpr std::array<FindMethodInfo, 2> FIND_METHODS = {{
    {FindMethod::carve, "Deep Scan", MethodNeeds::raw_medium, true, true},
    {FindMethod::fs, "Dateisystem", MethodNeeds::filesystem, false, false},
}};
static_assert(FIND_METHODS[static_cast<std::size_t>(FindMethod::carve)].tag == FindMethod::carve);
static_assert(FIND_METHODS[static_cast<std::size_t>(FindMethod::fs)].tag == FindMethod::fs);

constexpr const FindMethodInfo& method_info(FindMethod m) {
  return FIND_METHODS[static_cast<std::size_t>(m)];
}
inline const FindMethodInfo& method_info(const FoundItem& item) { return method_info(item.method); }

// Where a find lies, for messages: "Fund bei Byte <offset>" or its path.
inline std::string find_place(const FoundItem& item) {
  return method_info(item).at_offset ? "Fund bei Byte " + std::to_string(item.offset) : item.path;
}

// What a method runs on.
struct ScanSource {
  // The drive, partition or image file.
  std::string path;
  // MethodNeeds::raw_medium: a reader of `path`, opened by the job (its
  // size known to be non-zero); null otherwise.
  MediumReader* medium = nullptr;
  // The state every reader of this scan shares (its map of unreadable
  // ranges): a method that opens the medium itself opens it with this.
  std::shared_ptr<MediumState> state;
};

// The user's choices, fixed when the scan starts.
struct ScanOptions {
  std::int64_t min_size = 0;
  ExtSet allowed;
  // Filesystem scan: also existing files, and deleted entries that cannot
  // be restored.
  bool include_existing = false;
  bool include_overwritten = false;
  // True once the scan is to end; a method asks it often.
  std::function<bool()> stop;
};

// Where a method's finds and progress go. Called on the method's thread.
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  // One find, in the order found. `held`, when given, is a reader that
  // holds the find's first bytes (the job reads its capture date there);
  // without one the job reads a find of the raw medium through a reader of
  // its own. Called from one thread at a time.
  virtual void find(FoundItem item, MediumReader* held) = 0;
  // Bytes done of the medium's total, and the finds so far.
  virtual void progress(std::int64_t done, std::int64_t total, std::int64_t found) = 0;
  // A text for the status line.
  virtual void status(const std::string& text) = 0;
};

// How a method's run ended (it returns normally after a stop).
struct ScanOutcome {
  std::int64_t unreadable_areas = 0;    // unreadable ranges passed over
  std::int64_t unreadable_folders = 0;  // folders not (fully) read
  bool medium_gone = false;             // the medium stopped answering
};

class ScanMethod {
 public:
  virtual ~ScanMethod() = default;
  // The name the method is chosen by ("carve", "fs").
  virtual std::string_view name() const = 0;
  // The tag of its finds: how their bytes are read and how they are shown.
  virtual FindMethod finds() const = 0;
  virtual std::string_view label() const { return method_info(finds()).label; }
  virtual MethodNeeds needs() const { return method_info(finds()).needs; }
  // The text the status line shows when the method begins (none: nothing).
  virtual std::string start_status() const { return {}; }
  // Runs the method on `src`; errors leave (MediumGone: the drive stopped
  // answering).
  virtual ScanOutcome run(const ScanSource& src, const ScanOptions& opts, ScanSink& sink) const = 0;
};

}  // namespace pixelfund
