// The record of one find of either scan. Each scan fills its own keys; the
// workflow and the window add theirs later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixelfund {

struct FoundItem {
  // "carve" (deep scan) or "fs" (filesystem scan).
  std::string method;
  // Deep scan: absolute offset of the find's first byte on the medium.
  std::int64_t offset = 0;
  // Shown name; for filesystem finds also the path and the filesystem label.
  std::string name;
  std::string path;
  std::string fsname;
  // Filesystem scan: opaque handles of the library file and of the image
  // that keeps it readable.
  std::shared_ptr<void> tsk;
  std::shared_ptr<void> keepalive;
  // Length in bytes.
  std::int64_t size = 0;
  // Lower-case extension without the dot.
  std::string ext;
  // "ok", "partial", "open" (deep scan) or "fs_good", "fs_exists",
  // "fs_overwritten", "fs_nometa", "fs_empty" (filesystem scan).
  std::string status;
  // true, false or undecided.
  std::optional<bool> deleted;
  // Capture date "YYYY-MM-DD_hh-mm-ss", or none.
  std::optional<std::string> taken;
  // Display values of the result list.
  std::vector<std::string> row;
};

}  // namespace pixelfund
