// The record of one find of either scan. Each scan fills its own keys when
// it finds it (a deep-scan find gets its name there too); the workflow adds
// the capture date and the deleted state. The display values of its row are
// not kept here: the result list makes them of these keys and Tk holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/find_kinds.h"
#include "media/fs_content.h"
#include "media/tables.h"

namespace pixelfund {

struct FoundItem {
  FindMethod method = FindMethod::carve;
  // Deep scan: absolute offset of the find's first byte on the medium.
  std::int64_t offset = 0;
  // Shown name and the name a recovered copy gets; for filesystem finds
  // also the path and the filesystem label.
  std::string name;
  std::string path;
  std::string fsname;
  // Filesystem scan: where the content lies (its runs on the medium, its
  // metadata address) and the volume that keeps it readable; held apart, so
  // that a deep-scan find (which has none) does not carry its room.
  std::shared_ptr<const FsContent> fs_content;
  const FsContent& content() const { return fs_content ? *fs_content : NO_FS_CONTENT; }
  // Filesystem scan: the folder that lists it could not be read completely,
  // or a structure of its own (its metadata, its FAT chain or run list) was
  // read over an unreadable sector that the library got as zeros: its runs
  // may not hold all of its content.
  bool structure_unreadable = false;
  // Length in bytes.
  std::int64_t size = 0;
  // Lower-case extension without the dot.
  std::string ext;
  // Its row of FORMATS: for a deep-scan find the signature group it was
  // found by; for a filesystem find the one its first bytes gave when the
  // scan read its capture date (match_format), none where they gave none or
  // were not read whole.
  std::optional<SigGroup> format;
  FindStatus status = FindStatus::ok;
  // true, false or undecided.
  std::optional<bool> deleted;
  // Capture date "YYYY-MM-DD_hh-mm-ss", or none.
  std::optional<std::string> taken;

  // A deep-scan find of `size` bytes at `offset`, named carved_name().
  static FoundItem carved(std::int64_t offset, std::int64_t size, std::string ext,
                          FindStatus status);
};

// The name of a deep-scan find: "carved_" + the offset in upper-case
// hexadecimal (at least 12 digits) + "." + ext: offset 1048576 and "jpg"
// give carved_000000100000.jpg.
std::string carved_name(std::int64_t offset, std::string_view ext);

// A find's type as the result list shows it and as the folder its recovered
// copies go to is named: the extension with its ASCII letters in upper case.
std::string type_name(std::string_view ext);

}  // namespace pixelfund
