#include "system/disks.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "media/reader.h"
#include "system/diskutil.h"

namespace pixelfund {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Length of a run of digits at s[i], 0 when there is none.
size_t digits_at(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  return j - i;
}

// "literal\d+" at the start of s: the length matched, or 0.
size_t match_word_digits(std::string_view s, std::string_view word, size_t from = 0) {
  if (s.substr(from, word.size()) != word) return 0;
  size_t d = digits_at(s, from + word.size());
  return d ? from + word.size() + d : 0;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string last_component(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Canonical absolute form of path: symbolic links resolved and "." / ".."
// removed as far as the path exists; the rest is appended normalised.
std::string canonical_path(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = fs::absolute(fs::path(path));  // fails only without a working folder
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) r = p.lexically_normal();  // unreadable component: resolve no further
  std::string s = r.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// --- whole-disk base name --------------------------------------------------

std::string disk_base(std::string_view dev) {
  std::string name = last_component(dev);
  std::string_view n = name;
  // r?(disk\d+)
  if (size_t e = match_word_digits(n, "rdisk")) return std::string(n.substr(1, e - 1));
  if (size_t e = match_word_digits(n, "disk")) return std::string(n.substr(0, e));
  // (mmcblk\d+)
  if (size_t e = match_word_digits(n, "mmcblk")) return std::string(n.substr(0, e));
  // (nvme\d+n\d+)
  if (size_t e = match_word_digits(n, "nvme")) {
    if (size_t e2 = match_word_digits(n, "n", e)) return std::string(n.substr(0, e2));
  }
  // (loop\d+)
  if (size_t e = match_word_digits(n, "loop")) return std::string(n.substr(0, e));
  // ([a-z]+?)\d+$ : letters, then only digits up to the end.
  {
    size_t i = 0;
    while (i < n.size() && is_lower(n[i])) ++i;
    if (i > 0 && i < n.size() && digits_at(n, i) == n.size() - i)
      return std::string(n.substr(0, i));
  }
  return name;
}

// --- mount table and the device of a folder --------------------------------

MountTable mount_info(const std::optional<std::vector<MountRecord>>& mounts) {
  MountTable table;
  if (!mounts) return table;
  for (const auto& m : *mounts) table[m.device] = MountEntry{m.mount_point, m.fs_type};
  return table;
}

MountTable mount_info() { return mount_info(system_mounts()); }

std::optional<std::string> device_for_path(
    const std::string& path, const std::optional<std::vector<MountRecord>>& mounts) {
  if (!mounts) return std::nullopt;
  std::string rp = canonical_path(path);
  const MountRecord* best = nullptr;
  for (const auto& m : *mounts) {
    const std::string& mp = m.mount_point;
    std::string stripped = mp;
    while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
    bool holds = rp == mp || starts_with(rp, stripped + "/");
    if (holds && (!best || mp.size() > best->mount_point.size())) best = &m;
  }
  if (!best) return std::nullopt;
  return best->device;
}

std::optional<std::string> device_for_path(const std::string& path) {
  return device_for_path(path, system_mounts());
}

// --- same-drive test --------------------------------------------------------

bool same_disk(const std::string& src, const std::string& dest_dir, DiskTool& tool,
               const std::optional<std::vector<MountRecord>>& mounts) {
  if (!starts_with(src, "/dev/")) return false;
  std::optional<std::string> dev = device_for_path(dest_dir, mounts);
  if (dev && !dev->empty() && starts_with(*dev, "/dev/") &&
      disk_base(*dev) == disk_base(src))
    return true;

  std::string block = replace_all(src, "/dev/rdisk", "/dev/disk");
  struct stat dst {}, bst {};
  bool dest_ok = ::stat(dest_dir.c_str(), &dst) == 0;
  bool block_ok = dest_ok && ::stat(block.c_str(), &bst) == 0;
  if (dest_ok && block_ok && dst.st_dev == bst.st_rdev) return true;

  // The same physical disk behind partitions, volume managers, encrypted
  // mappings, RAID sets, loop devices or APFS containers.
  std::set<std::string> src_disks = tool.physical_disks(src);
  if (src_disks.empty()) return false;
  std::optional<dev_t> dest_dev;
  if (dest_ok) dest_dev = dst.st_dev;
  for (const auto& d : tool.physical_disks_of_folder(dest_dev, dev))
    if (src_disks.count(d)) return true;
  return false;
}

bool same_disk(const std::string& src, const std::string& dest_dir) {
  if (!starts_with(src, "/dev/")) return false;
  auto tool = make_disk_tool();
  return same_disk(src, dest_dir, *tool, system_mounts());
}

// --- unmounting -------------------------------------------------------------

UnmountResult macos_unmount(const std::string& dev_path, DiskTool& tool) {
  std::string whole = tool.whole_disk_path(dev_path);
  CommandResult r = tool.unmount_disk(whole);
  if (!r.ran) return {false, r.error};
  if (r.success()) return {true, whole + " ausgehängt"};
  std::string text = trim_space(r.err);
  if (text.empty()) text = trim_space(r.out);
  return {false, text};
}

UnmountResult macos_unmount(const std::string& dev_path) {
  auto tool = make_disk_tool();
  return macos_unmount(dev_path, *tool);
}

// --- drive list -------------------------------------------------------------

namespace {

const PlistValue* key_of(const PlistValue& dict, const char* key) {
  if (!dict.is_object()) return nullptr;
  auto it = dict.find(key);
  if (it == dict.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text value, or "" when absent or not a text.
std::string text_of(const PlistValue& dict, const char* key) {
  const PlistValue* v = key_of(dict, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A number as a byte count; 0 when absent or not a number.
double number_of(const PlistValue& dict, const char* key) {
  const PlistValue* v = key_of(dict, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<std::int64_t>());
  if (v->is_number_float()) return v->get<double>();
  return 0;
}

// Truth value as the tool gives it; none when absent.
std::optional<bool> bool_of(const PlistValue& dict, const char* key) {
  const PlistValue* v = key_of(dict, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return number_of(dict, key) != 0;
  if (v->is_string()) return !v->get<std::string>().empty();
  return true;  // a list or dictionary counts as true when present
}

std::string physical_store_of(const PlistValue& info) {
  const PlistValue* stores = key_of(info, "APFSPhysicalStores");
  if (!stores || !stores->is_array() || stores->empty()) return "";
  const PlistValue& first = (*stores)[0];
  if (!first.is_object()) return "";
  std::string phys = text_of(first, "APFSPhysicalStore");
  if (phys.empty()) phys = text_of(first, "DeviceIdentifier");
  return phys;
}

}  // namespace

std::optional<std::vector<DeviceEntry>> _macos_list_devices(DiskTool& tool) {
  std::optional<PlistValue> listing = tool.list_plist();
  if (!listing || !listing->is_object()) return std::nullopt;
  std::vector<std::string> ids;
  if (const PlistValue* all = key_of(*listing, "AllDisks")) {
    if (!all->is_array()) return std::nullopt;
    for (const auto& v : *all)
      if (v.is_string()) ids.push_back(v.get<std::string>());
  }
  if (ids.empty()) return std::nullopt;

  // Each identifier's info is asked once per listing: a partition's parent
  // or an APFS volume's physical store is mostly listed itself, often for
  // many volumes (an Apple-silicon Mac has some twenty identifiers on two
  // stores). So a listing runs the tool once more than it lists identifiers.
  std::map<std::string, std::optional<PlistValue>> infos;
  auto info_of = [&](const std::string& ident) -> const std::optional<PlistValue>& {
    auto it = infos.find(ident);
    if (it == infos.end()) it = infos.emplace(ident, tool.info_plist(ident)).first;
    return it->second;
  };

  std::vector<DeviceEntry> out;
  for (const std::string& ident : ids) {
    const std::optional<PlistValue>& info = info_of(ident);
    if (!info || !info->is_object()) continue;
    double size = number_of(*info, "Size");
    if (size == 0) size = number_of(*info, "TotalSize");
    bool whole = bool_of(*info, "WholeDisk").value_or(false);
    std::string vol = text_of(*info, "VolumeName");
    std::string fs = text_of(*info, "FilesystemName");
    if (fs.empty()) fs = text_of(*info, "FilesystemType");
    if (fs.empty()) fs = text_of(*info, "Content");
    std::string mp = text_of(*info, "MountPoint");
    std::string bus = text_of(*info, "BusProtocol");
    std::optional<bool> internal = bool_of(*info, "Internal");

    std::string phys = physical_store_of(*info);
    if (phys.empty()) phys = text_of(*info, "ParentWholeDisk");
    if (!phys.empty() && phys != ident) {
      const std::optional<PlistValue>& pinfo = info_of(phys);
      if (pinfo && pinfo->is_object()) {
        std::string pbus = text_of(*pinfo, "BusProtocol");
        if (!pbus.empty()) bus = pbus;
        if (std::optional<bool> pint = bool_of(*pinfo, "Internal")) internal = pint;
      }
    }

    std::string path = tool.scan_path(ident);
    std::vector<std::string> parts;
    parts.push_back(size != 0 ? human_size(size) : "?");
    parts.push_back(whole ? "ganze Disk" : "Partition");
    if (!fs.empty()) parts.push_back(fs);
    if (internal == false || (!internal && bus == "USB"))
      parts.push_back(bus.empty() ? "extern" : "extern (" + bus + ")");
    else if (internal == true)
      parts.push_back("intern");
    if (!vol.empty()) parts.push_back("\u201E" + vol + "\u201C");
    if (!mp.empty()) parts.push_back("gemountet: " + mp);

    std::string label = path + "  [";
    for (size_t i = 0; i < parts.size(); ++i) label += (i ? ", " : "") + parts[i];
    label += "]";
    out.push_back({label, path});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<DeviceEntry>> _macos_list_devices() {
  auto tool = make_disk_tool();
  return _macos_list_devices(*tool);
}

namespace {

// The drive list from the fall-back device paths alone.
std::vector<DeviceEntry> fallback_list(DiskTool& tool,
                                       const std::optional<std::vector<MountRecord>>& mounts_list) {
  std::vector<std::string> paths = tool.fallback_paths();
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return natural_less(a, b); });
  MountTable mounts = mount_info(mounts_list);

  std::vector<DeviceEntry> out;
  for (const std::string& p : paths) {
    std::string size_text = "?";
    try {
      RawReader reader(p);
      size_text = human_size(static_cast<double>(reader.size()));
      reader.close();
    } catch (const std::system_error&) {
      size_text = "?";
    }
    std::string block = replace_all(p, "/dev/rdisk", "/dev/disk");
    std::string kind = tool.fallback_is_whole(p) ? "ganze Disk" : "Partition";
    std::string mount_part;
    auto it = mounts.find(block);
    if (it != mounts.end())
      mount_part = ", " + it->second.fs_type + ", gemountet: " + it->second.mount_point;
    out.push_back({p + "  [" + size_text + ", " + kind + mount_part + "]", p});
  }
  return out;
}

}  // namespace

std::vector<DeviceEntry> list_devices(
    DiskTool& tool, const std::optional<std::vector<MountRecord>>& mounts) {
  if (auto listed = _macos_list_devices(tool)) return *listed;
  return fallback_list(tool, mounts);
}

std::vector<DeviceEntry> list_devices() {
  auto tool = make_disk_tool();
  if (auto listed = _macos_list_devices(*tool)) return *listed;
  // The mount list is read only when the fall-back needs it.
  return fallback_list(*tool, system_mounts());
}

}  // namespace pixelfund
