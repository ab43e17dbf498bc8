#include "system/diskutil.h"

#include <dirent.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "system/disks.h"

namespace pixelfund {

// --- property lists ---------------------------------------------------------

namespace {

constexpr int kMaxPlistDepth = 64;

PlistValue to_value(plist_t node, int depth) {
  if (!node || depth > kMaxPlistDepth) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      // Integers of binary property lists are signed 64-bit values.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      if (u > static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return u;
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return u;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* s = nullptr;
      if (plist_get_node_type(node) == PLIST_KEY)
        plist_get_key_val(node, &s);
      else
        plist_get_string_val(node, &s);
      PlistValue v = s ? std::string(s) : std::string();
      std::free(s);
      return v;
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t n = 0;
      plist_get_data_val(node, &d, &n);
      std::vector<std::uint8_t> bytes(d, d + (d ? n : 0));
      std::free(d);
      return PlistValue::binary(std::move(bytes));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return static_cast<double>(sec) + usec / 1e6;
    }
    case PLIST_ARRAY: {
      PlistValue arr = PlistValue::array();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i)
        arr.push_back(to_value(plist_array_get_item(node, i), depth + 1));
      return arr;
    }
    case PLIST_DICT: {
      PlistValue obj = PlistValue::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return obj;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (!val) {
          std::free(key);
          break;
        }
        if (key) obj[std::string(key)] = to_value(val, depth + 1);
        std::free(key);
      }
      std::free(it);
      return obj;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<PlistValue> parse_plist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  auto len = static_cast<uint32_t>(bytes.size());
  if (plist_is_binary(bytes.data(), len))
    plist_from_bin(bytes.data(), len, &root);
  else
    plist_from_xml(bytes.data(), len, &root);
  if (!root) return std::nullopt;
  PlistValue v = to_value(root, 0);
  plist_free(root);
  return v;
}

// --- reading diskutil's dictionaries ---------------------------------------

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

// A byte count; 0 when absent, not a number or not above 0.
std::uint64_t size_of(const PlistValue& dict, const char* key) {
  const PlistValue* v = key_of(dict, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    std::int64_t i = v->get<std::int64_t>();
    return i > 0 ? static_cast<std::uint64_t>(i) : 0;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!(d >= 1)) return 0;  // also NaN
    return d < 18446744073709551616.0 ? static_cast<std::uint64_t>(d) : UINT64_MAX;
  }
  return 0;
}

// Truth value as the tool gives it; none when absent.
std::optional<bool> bool_of(const PlistValue& dict, const char* key) {
  const PlistValue* v = key_of(dict, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get<std::string>().empty();
  return true;  // a list or dictionary counts as true when present
}

// APFSPhysicalStores: a list of dictionaries, each naming a store by
// APFSPhysicalStore (some systems give only the entry's DeviceIdentifier).
std::optional<std::vector<PhysicalStore>> stores_of(const PlistValue& info) {
  std::vector<PhysicalStore> out;
  const PlistValue* stores = key_of(info, "APFSPhysicalStores");
  if (!stores) return out;
  if (!stores->is_array()) return std::nullopt;
  for (const PlistValue& entry : *stores) {
    if (!entry.is_object()) return std::nullopt;
    PhysicalStore s;
    if (auto it = entry.find("APFSPhysicalStore"); it != entry.end()) {
      if (!it->is_string()) return std::nullopt;
      s.store = it->get<std::string>();
    }
    s.device = text_of(entry, "DeviceIdentifier");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::optional<DiskRecord> DiskutilTool::record_of(const PlistValue& info) {
  if (!info.is_object()) return std::nullopt;
  DiskRecord r;
  r.size = size_of(info, "Size");
  if (r.size == 0) r.size = size_of(info, "TotalSize");
  r.whole_disk = bool_of(info, "WholeDisk").value_or(false);
  r.fs_type = text_of(info, "FilesystemName");
  if (r.fs_type.empty()) r.fs_type = text_of(info, "FilesystemType");
  r.content = text_of(info, "Content");
  r.label = text_of(info, "VolumeName");
  r.mount_point = text_of(info, "MountPoint");
  r.bus = text_of(info, "BusProtocol");
  r.internal = bool_of(info, "Internal");
  r.parent = text_of(info, "ParentWholeDisk");
  r.physical_stores = stores_of(info);
  return r;
}

// --- macOS diskutil ---------------------------------------------------------

DiskutilTool::DiskutilTool(CommandRunner run, MountLister mounts)
    : run_(std::move(run)), mounts_(std::move(mounts)) {}

std::optional<PlistValue> DiskutilTool::run_plist(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout) {
  // Only the output counts: a run that prints a property list is used
  // whatever its exit status.
  CommandResult r = run_(argv, timeout);
  if (!r.ran) return std::nullopt;
  return parse_plist(r.out);
}

std::optional<std::vector<std::string>> DiskutilTool::list_disks() {
  std::optional<PlistValue> listing = run_plist({"diskutil", "list", "-plist"}, LIST_TIMEOUT);
  if (!listing || !listing->is_object()) return std::nullopt;
  std::vector<std::string> ids;
  if (const PlistValue* all = key_of(*listing, "AllDisks")) {
    if (!all->is_array()) return std::nullopt;
    for (const auto& v : *all)
      if (v.is_string()) ids.push_back(v.get<std::string>());
  }
  return ids;
}

std::optional<DiskRecord> DiskutilTool::describe_disk(const std::string& ident) {
  std::optional<PlistValue> info =
      run_plist({"diskutil", "info", "-plist", "/dev/" + ident}, INFO_TIMEOUT);
  if (!info) return std::nullopt;
  return record_of(*info);
}

std::string DiskutilTool::scan_path(const std::string& ident) const {
  return "/dev/r" + ident;
}

std::string DiskutilTool::whole_of(const std::string& dev_path) {
  std::string disk = block_device_path(dev_path);
  // Remove the trailing run of slice suffixes (s\d+)+ .
  size_t end = disk.size();
  for (;;) {
    size_t i = end;
    while (i > 0 && disk[i - 1] >= '0' && disk[i - 1] <= '9') --i;
    if (i == end || i == 0 || disk[i - 1] != 's') break;
    end = i - 1;
  }
  return disk.substr(0, end);
}

std::string DiskutilTool::whole_disk_path(const std::string& dev_path) {
  return whole_of(dev_path);
}

// The disk of the running system is never unmounted: diskutil would unmount
// every other volume of its APFS container and of the physical disk beneath
// (Preboot, Recovery, other systems) before it failed at the system volume.
// A disk counts as the system's when its physical disks overlap those of
// the system volume or its data volume; when these cannot be told, no disk
// is unmounted.
CommandResult DiskutilTool::unmount_disk(const std::string& whole) {
  CommandResult failed;
  std::optional<std::vector<MountRecord>> mounts = mounts_for_unmount(mounts_, failed);
  if (!mounts) return failed;
  std::set<std::string> system;
  bool root_seen = false;
  for (const auto& m : *mounts) {
    bool is_system = false;
    for (const char* mp : MACOS_SYSTEM_MOUNTS) is_system = is_system || m.mount_point == mp;
    if (!is_system || !m.device.starts_with("/dev/")) continue;
    root_seen = root_seen || m.mount_point == "/";
    std::optional<std::set<std::string>> disks = known_physical_disks(m.device);
    if (!disks)
      return unmount_refused("Die Laufwerke des laufenden Systems (" + m.device +
                             ") lassen sich nicht bestimmen; " + whole + " wird nicht ausgehängt");
    system.insert(disks->begin(), disks->end());
  }
  if (!root_seen)
    return unmount_refused("Das Laufwerk des laufenden Systems (/) lässt sich nicht bestimmen; " + whole +
                           " wird nicht ausgehängt");
  for (const std::string& disk : physical_disks(whole))
    if (system.count(disk))
      return unmount_refused(whole + " enthält das laufende System (/) und wird nicht ausgehängt");
  return run_({"diskutil", "unmountDisk", whole}, UNMOUNT_TIMEOUT);
}

std::vector<std::string> DiskutilTool::fallback_paths() {
  std::vector<std::string> out;
  if (DIR* d = ::opendir("/dev")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("rdisk", 0) == 0) out.push_back("/dev/" + name);
    }
    ::closedir(d);
  }
  return out;
}

bool DiskutilTool::fallback_is_whole(const std::string& path) {
  return disk_base(path) == last_component(block_device_path(path));
}

std::set<std::string> DiskutilTool::physical_disks(const std::string& dev_path) {
  std::string name = last_component(block_device_path(dev_path));
  if (name.empty()) return {};
  if (auto known = known_physical_disks(dev_path)) return *known;
  return {disk_base(name)};
}

std::optional<std::set<std::string>> DiskutilTool::known_physical_disks(const std::string& dev_path) {
  std::set<std::string> out;
  std::string name = last_component(block_device_path(dev_path));
  if (name.empty()) return std::nullopt;
  out.insert(disk_base(name));
  // An APFS volume or container lies on the disks of its physical stores.
  // A list of stores that cannot be read tells nothing of them.
  std::optional<DiskRecord> record = describe_disk(name);
  if (!record || !record->physical_stores) return std::nullopt;
  for (const PhysicalStore& store : *record->physical_stores)
    if (!store.identifier().empty()) out.insert(disk_base(store.identifier()));
  return out;
}

std::set<std::string> DiskutilTool::physical_disks_of_folder(
    std::optional<dev_t> dev, const std::optional<std::string>& device) {
  if (device && device->starts_with("/dev/")) return physical_disks(*device);
#ifdef __APPLE__
  // devname_r: devname's static buffer is shared with every other thread.
  char name[PATH_MAX];
  // A device without a node comes back as "#major:minor" or "??".
  if (dev && ::devname_r(*dev, S_IFBLK, name, static_cast<int>(sizeof name)) && name[0] != '#' &&
      name[0] != '?' && name[0] != '\0')
    return physical_disks(std::string("/dev/") + name);
#else
  (void)dev;
#endif
  return {};
}

}  // namespace pixelfund
