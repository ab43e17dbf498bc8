#include "system/root_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace pixelfund {
namespace {

// Settings that name a place code or scripts are loaded from, each with its
// reader: Tcl's script library and package path, Tk's script library,
// libvips' prefix (its plug-in folder lies below it), libheif's plug-in
// folder, glibc's character set modules (loaded by iconv), GLib's GIO
// modules and introspection data.
constexpr std::array<std::string_view, 9> CODE_SETTINGS = {
    "TCL_LIBRARY", "TK_LIBRARY", "TCLLIBPATH", "VIPSHOME", "LIBHEIF_PLUGIN_PATH",
    "GCONV_PATH", "GIO_MODULE_DIR", "GIO_EXTRA_MODULES", "GI_TYPELIB_PATH",
};

// The dynamic loaders' own settings (Linux, macOS): preloads, search paths,
// audit modules.
constexpr std::array<std::string_view, 2> CODE_PREFIXES = {"LD_", "DYLD_"};

std::vector<std::string> split(const std::string& value, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = value.find_first_of(separators, i);
    out.push_back(value.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// Every entry from "/" down to `path` (absolute, as written).
bool chain_is_roots(const std::string& path) {
  std::string prefix;
  std::size_t i = 0;
  std::vector<std::string> chain{"/"};
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      prefix += "/" + path.substr(i, j - i);
      chain.push_back(prefix);
    }
    i = j + 1;
  }
  for (std::size_t k = 0; k < chain.size(); ++k) {
    struct stat st;
    if (::lstat(chain[k].c_str(), &st) != 0) return false;
    if (st.st_uid != 0) return false;
    if (S_ISLNK(st.st_mode)) continue;  // a link's own mode means nothing; its folder is checked
    const bool last = k + 1 == chain.size();
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && (last || !S_ISDIR(st.st_mode) || !(st.st_mode & S_ISVTX))) return false;
  }
  return true;
}

}  // namespace

bool names_code(const std::string& name) {
  for (auto n : CODE_SETTINGS)
    if (name == n) return true;
  for (auto p : CODE_PREFIXES)
    if (name.compare(0, p.size(), p) == 0) return true;
  return false;
}

std::vector<std::string> code_places(const std::string& name, const std::string& value) {
  if (name == "TCLLIBPATH") {
    // A Tcl list of folders; braces and backslashes make the place
    // uncertain, so such a value names no place this check can vouch for.
    if (value.find_first_of("{}\\\"") != std::string::npos) return {""};
    std::vector<std::string> out;
    for (auto& e : split(value, " \t\n"))
      if (!e.empty()) out.push_back(e);
    if (out.empty()) out.push_back("");
    return out;
  }
  if (name == "LD_PRELOAD") return split(value, " :");
  return split(value, ":");
}

bool root_owned_place(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  std::string resolved = real;
  std::free(real);
  return chain_is_roots(path) && chain_is_roots(resolved);
}

std::vector<std::string> drop_foreign_code_settings() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string name(*e, static_cast<std::size_t>(eq - *e));
    if (!names_code(name)) continue;
    bool trusted = true;
    for (const auto& place : code_places(name, eq + 1)) trusted = trusted && root_owned_place(place);
    if (!trusted) names.push_back(name);
  }
  // Removed after the walk: unsetenv changes the array walked.
  for (const auto& n : names) ::unsetenv(n.c_str());
  return names;
}

}  // namespace pixelfund
