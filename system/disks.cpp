#include "system/disks.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "media/reader.h"
#include "system/disk_tool.h"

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

// --- names of devices --------------------------------------------------------

std::string block_device_path(std::string_view dev) {
  constexpr std::string_view raw = "/dev/rdisk";
  constexpr std::string_view block = "/dev/disk";
  std::string s(dev);
  size_t pos = 0;
  while ((pos = s.find(raw, pos)) != std::string::npos) {
    s.replace(pos, raw.size(), block);
    pos += block.size();
  }
  return s;
}

std::string last_component(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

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
    bool holds = rp == mp || rp.starts_with(stripped + "/");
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
  if (!src.starts_with("/dev/")) return false;
  std::optional<std::string> dev = device_for_path(dest_dir, mounts);
  if (dev && !dev->empty() && dev->starts_with("/dev/") &&
      disk_base(*dev) == disk_base(src))
    return true;

  std::string block = block_device_path(src);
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
  if (!src.starts_with("/dev/")) return false;
  auto tool = make_disk_tool();
  return same_disk(src, dest_dir, *tool, system_mounts());
}

// --- unmounting -------------------------------------------------------------

UnmountResult unmount_whole_disk(const std::string& dev_path, DiskTool& tool) {
  std::string whole = tool.whole_disk_path(dev_path);
  CommandResult r = tool.unmount_disk(whole);
  if (!r.ran) return {false, r.error};
  if (r.success()) return {true, whole + " ausgehängt"};
  std::string text = trim_space(r.err);
  if (text.empty()) text = trim_space(r.out);
  return {false, text};
}

UnmountResult unmount_whole_disk(const std::string& dev_path) {
  auto tool = make_disk_tool();
  return unmount_whole_disk(dev_path, *tool);
}

// --- drive list -------------------------------------------------------------

std::optional<std::vector<DeviceEntry>> list_devices_from_tool(DiskTool& tool) {
  std::optional<std::vector<std::string>> ids = tool.list_disks();
  if (!ids || ids->empty()) return std::nullopt;

  // Each identifier's record is asked once per listing: a partition's parent
  // or an APFS volume's physical store is mostly listed itself, often for
  // many volumes (an Apple-silicon Mac has some twenty identifiers on two
  // stores). So a listing runs the tool once more than it lists identifiers.
  std::map<std::string, std::optional<DiskRecord>> records;
  auto record_of = [&](const std::string& ident) -> const std::optional<DiskRecord>& {
    auto it = records.find(ident);
    if (it == records.end()) it = records.emplace(ident, tool.describe_disk(ident)).first;
    return it->second;
  };

  std::vector<DeviceEntry> out;
  for (const std::string& ident : *ids) {
    const std::optional<DiskRecord>& rec = record_of(ident);
    if (!rec) continue;
    const std::string& fs = rec->fs_type.empty() ? rec->content : rec->fs_type;
    std::string bus = rec->bus;
    std::optional<bool> internal = rec->internal;

    // The bus and the internal flag of the disk beneath count: the first
    // physical store of an APFS volume, else the parent whole disk.
    std::string phys;
    if (rec->physical_stores && !rec->physical_stores->empty())
      phys = rec->physical_stores->front().identifier();
    if (phys.empty()) phys = rec->parent;
    if (!phys.empty() && phys != ident) {
      if (const std::optional<DiskRecord>& prec = record_of(phys)) {
        if (!prec->bus.empty()) bus = prec->bus;
        if (prec->internal) internal = prec->internal;
      }
    }

    std::string path = tool.scan_path(ident);
    std::vector<std::string> parts;
    parts.push_back(rec->size != 0 ? human_size(static_cast<double>(rec->size)) : "?");
    parts.push_back(rec->whole_disk ? "ganze Disk" : "Partition");
    if (!fs.empty()) parts.push_back(fs);
    if (internal == false || (!internal && bus == "USB"))
      parts.push_back(bus.empty() ? "extern" : "extern (" + bus + ")");
    else if (internal == true)
      parts.push_back("intern");
    if (!rec->label.empty()) parts.push_back("\u201E" + rec->label + "\u201C");
    if (!rec->mount_point.empty()) parts.push_back("gemountet: " + rec->mount_point);

    std::string label = path + "  [";
    for (size_t i = 0; i < parts.size(); ++i) label += (i ? ", " : "") + parts[i];
    label += "]";
    out.push_back({label, path});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<DeviceEntry>> list_devices_from_tool() {
  auto tool = make_disk_tool();
  return list_devices_from_tool(*tool);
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
    std::string block = block_device_path(p);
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
  if (auto listed = list_devices_from_tool(tool)) return *listed;
  return fallback_list(tool, mounts);
}

std::vector<DeviceEntry> list_devices() {
  auto tool = make_disk_tool();
  if (auto listed = list_devices_from_tool(*tool)) return *listed;
  // The mount list is read only when the fall-back needs it.
  return fallback_list(*tool, system_mounts());
}

}  // namespace pixelfund
