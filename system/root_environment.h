// Settings of the environment that make a program load code or scripts
// from a place they name (Tcl's and Tk's script libraries, the dynamic
// loader's libraries, libvips' and libheif's plug-ins, glibc's character
// set modules). A copy running as root must not take such a place from the
// user who started it: it keeps a setting only when every place it names
// is root's own.
#pragma once

#include <string>
#include <vector>

namespace pixelfund {

// True for a setting of that kind (exact names, and every LD_* and DYLD_*).
bool names_code(const std::string& name);

// The places a setting's value names: a Tcl list of folders for
// TCLLIBPATH, blank- or colon-separated files for LD_PRELOAD, else
// colon-separated. Empty entries are kept (an empty entry of a search path
// names the working folder).
std::vector<std::string> code_places(const std::string& name, const std::string& value);

// True when `path` is absolute and exists, and the path as written and the
// path its links resolve to are made only of entries that belong to root and
// that no one else may write to: not the group, not others (a folder above
// it with the sticky bit, like /tmp, may be writable by all, since only root
// can then rename or remove an entry that root owns).
bool root_owned_place(const std::string& path);

// Removes from the process environment every setting that names code and
// whose places are not all root's own (an empty value counts as not).
// Returns the names removed. Called while the program starts as root,
// before Tcl, Tk or any thread start.
std::vector<std::string> drop_foreign_code_settings();

}  // namespace pixelfund
