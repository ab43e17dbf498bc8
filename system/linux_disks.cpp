#include "system/linux_disks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/disks.h"
#include "system/utf8_text.h"

namespace pixelfund {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxHolderDepth = 16;
constexpr size_t kMaxVisits = 256;

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Resolved form of a path, empty when it does not exist.
std::string real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return "";
  std::string s(r);
  std::free(r);
  return s;
}

std::string read_first_line(const std::string& p) {
  std::ifstream f(p);
  std::string line;
  if (f) std::getline(f, line);
  return line;
}

// Whole content of a small kernel text file such as a sysfs attribute
// (at most `max` bytes), without the one line break the kernel ends it with.
std::string read_attribute(const std::string& p, size_t max = 65536) {
  std::ifstream f(p, std::ios::binary);
  std::string text;
  if (!f) return text;
  text.resize(max);
  f.read(text.data(), static_cast<std::streamsize>(max));
  text.resize(static_cast<size_t>(f.gcount()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// The bus name as the drive list shows it.
std::string bus_name(const std::string& tran) {
  static const std::map<std::string, std::string> known = {
      {"usb", "USB"},   {"sata", "SATA"}, {"ata", "ATA"},   {"nvme", "NVMe"},
      {"sas", "SAS"},   {"scsi", "SCSI"}, {"mmc", "SD"},    {"spi", "SPI"},
      {"fc", "Fibre Channel"}, {"iscsi", "iSCSI"}, {"ieee1394", "FireWire"},
      {"virtio", "Virtio"}};
  auto it = known.find(tran);
  if (it != known.end()) return it->second;
  std::string up = tran;
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up;
}

// A text value of an lsblk field; "" for null or missing.
std::string field_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
  return "";
}

// A flag of lsblk: JSON true/false (newer) or "1"/"0" (older).
bool field_flag(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return it->get<std::string>() == "1";
  return false;
}

// A size in bytes: JSON number (newer lsblk) or decimal text (older).
uint64_t field_size(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  }
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (s.empty() || s.size() > 20) return 0;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return 0;
      v = v * 10 + d;
    }
    return v;
  }
  return 0;
}

// lsblk's JSON. Labels come as the filesystem holds them, which need not be
// UTF-8 (a FAT label in a DOS code page): ill-formed bytes become U+FFFD,
// so that one such label does not make the whole output unreadable.
nlohmann::json parse_lsblk(std::string_view text) {
  return nlohmann::json::parse(valid_utf8(text), nullptr, /*allow_exceptions=*/false);
}

// blkid's export output: blocks of NAME=value lines, blank-line separated,
// special characters escaped with a backslash. Device path -> fields.
LsblkTool::BlkidFields parse_blkid_export(std::string_view text) {
  LsblkTool::BlkidFields out;
  std::map<std::string, std::string> block;
  auto flush = [&] {
    auto it = block.find("DEVNAME");
    if (it != block.end() && !it->second.empty()) out[it->second] = block;
    block.clear();
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.empty()) {
      flush();
    } else {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          value += line[i];
        }
        block[std::string(line.substr(0, eq))] = value;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  flush();
  return out;
}

// The value of `name` in blkid's udev output (NAME=value lines), or none.
std::optional<std::string> udev_value(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == '=')
      return std::string(line.substr(name.size() + 1));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// blkid's encoded form (ID_FS_LABEL_ENC): every byte that is not a letter,
// a digit, one of #+-.:=@_ or part of a UTF-8 sequence is written \xNN, the
// backslash too.
std::string decode_hex_escapes(std::string_view enc) {
  std::string out;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '\\' && i + 3 < enc.size() && enc[i + 1] == 'x') {
      int hi = hex_digit(enc[i + 2]), lo = hex_digit(enc[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += enc[i];
  }
  return out;
}

// Whether an export value may hold blkid's notation for bytes above 127
// ("M-") or control bytes ("^"), which reads a literal "M-" or "^" the same.
bool may_hold_notation(const std::string& value) {
  return value.find("M-") != std::string::npos || value.find('^') != std::string::npos;
}

// /proc/swaps: the active swap areas (path, type), escapes decoded.
std::vector<std::pair<std::string, std::string>> read_swaps(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream f(file);
  std::string line;
  bool header = true;
  while (std::getline(f, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream ls(line);
    std::string name, type;
    if (!(ls >> name >> type)) continue;
    std::string decoded;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '\\' && i + 3 < name.size()) {
        const char* o = name.c_str() + i + 1;
        if (o[0] >= '0' && o[0] <= '3' && o[1] >= '0' && o[1] <= '7' && o[2] >= '0' &&
            o[2] <= '7') {
          decoded += static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0'));
          i += 3;
          continue;
        }
      }
      decoded += name[i];
    }
    out.emplace_back(decoded, type);
  }
  return out;
}

// Whether lsblk had a udev database: some device has a filesystem type,
// a label or a partition table type.
bool knows_filesystems(std::string_view lsblk_json) {
  nlohmann::json doc = parse_lsblk(lsblk_json);
  if (doc.is_discarded() || !doc.is_object()) return false;
  std::vector<const nlohmann::json*> todo;
  if (auto it = doc.find("blockdevices"); it != doc.end() && it->is_array())
    for (const auto& d : *it) todo.push_back(&d);
  for (size_t i = 0; i < todo.size() && i < 100000; ++i) {
    const nlohmann::json& d = *todo[i];
    if (!d.is_object()) continue;
    for (const char* key : {"fstype", "label", "pttype"})
      if (!field_text(d, key).empty()) return true;
    if (auto k = d.find("children"); k != d.end() && k->is_array())
      for (const auto& c : *k) todo.push_back(&c);
  }
  return false;
}

bool is_listed_type(const std::string& type) {
  return type == "disk" || type == "part" || type == "loop" || type == "rom";
}

// The devices of lsblk's JSON that the list shows, in its order (tree output
// flattened, bounded in depth): disks, partitions, loop devices and optical
// drives with a name of their own and a medium in them, each once.
std::vector<const nlohmann::json*> shown_devices(const nlohmann::json& devs) {
  std::vector<const nlohmann::json*> out;
  std::set<std::string> names;
  std::vector<std::pair<const nlohmann::json*, int>> stack;
  for (auto it = devs.rbegin(); it != devs.rend(); ++it) stack.emplace_back(&*it, 0);
  while (!stack.empty()) {
    auto [dev, depth] = stack.back();
    stack.pop_back();
    if (!dev->is_object()) continue;
    auto kids = dev->find("children");
    if (kids != dev->end() && kids->is_array() && depth < kMaxHolderDepth)
      for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.emplace_back(&*it, depth + 1);

    std::string name = field_text(*dev, "name");
    if (name.empty() || name.find('/') != std::string::npos || !is_listed_type(field_text(*dev, "type")))
      continue;
    if (field_size(*dev, "size") == 0) continue;  // no medium (empty card reader, unused device)
    if (names.insert(name).second) out.push_back(dev);
  }
  return out;
}

// The same from the whole JSON text; empty when it is unusable.
std::vector<const nlohmann::json*> shown_devices_of(const nlohmann::json& doc) {
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto devs = doc.find("blockdevices");
  if (devs == doc.end() || !devs->is_array()) return {};
  return shown_devices(*devs);
}


}  // namespace

LsblkTool::LsblkTool(CommandRunner run, LinuxPaths paths, MountLister mounts)
    : run_(std::move(run)), paths_(std::move(paths)), mounts_(std::move(mounts)) {}

// --- listing ----------------------------------------------------------------

bool LsblkTool::load(std::string_view lsblk_json, const BlkidFields& probed,
                     const std::optional<std::vector<MountRecord>>& mounts) {
  names_.clear();
  records_.clear();
  nlohmann::json doc = parse_lsblk(lsblk_json);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto devs = doc.find("blockdevices");
  if (devs == doc.end() || !devs->is_array()) return false;

  // Filesystem types of mounted devices, by kernel name.
  std::map<std::string, std::string> mounted_fs;
  if (mounts) {
    for (const auto& m : *mounts) {
      if (!m.device.starts_with("/dev/")) continue;
      std::string r = real_path(m.device);
      std::string name = last_component(r.empty() ? m.device : r);
      mounted_fs.emplace(name, m.fs_type);
    }
  }

  for (const nlohmann::json* dev : shown_devices(*devs)) {
    std::string name = field_text(*dev, "name");
    std::string type = field_text(*dev, "type");

    DiskRecord rec;
    rec.size = field_size(*dev, "size");
    rec.whole_disk = type != "part";

    std::string fstype = field_text(*dev, "fstype");
    std::string label = field_text(*dev, "label");
    auto pr = probed.find(paths_.dev + "/" + name);
    if (pr != probed.end()) {
      auto type = pr->second.find("TYPE");
      if (fstype.empty() && type != pr->second.end()) fstype = type->second;
      auto lab = pr->second.find("LABEL");
      if (label.empty() && lab != pr->second.end()) label = lab->second;
    }
    if (fstype.empty()) {
      auto mf = mounted_fs.find(name);
      if (mf != mounted_fs.end()) fstype = mf->second;
    }
    rec.fs_type = fstype;
    rec.content = rec.whole_disk ? field_text(*dev, "pttype") : field_text(*dev, "parttypename");
    rec.label = label;
    std::string mp = field_text(*dev, "mountpoint");
    if (mp.empty()) {
      auto mps = dev->find("mountpoints");
      if (mps != dev->end() && mps->is_array())
        for (const auto& m : *mps)
          if (m.is_string() && mp.empty()) mp = m.get<std::string>();
    }
    rec.mount_point = mp;
    std::string tran = field_text(*dev, "tran");
    if (!tran.empty()) rec.bus = bus_name(tran);
    // Loop devices are neither internal nor external drives.
    if (type != "loop") rec.internal = !(field_flag(*dev, "rm") || field_flag(*dev, "hotplug"));
    std::string parent = field_text(*dev, "pkname");
    rec.parent = rec.whole_disk || parent.empty() ? name : parent;

    records_[name] = std::move(rec);
    names_.push_back(name);
  }
  return true;
}

bool LsblkTool::ensure_loaded() {
  if (loaded_) return load_ok_;
  loaded_ = true;
  CommandResult r = run_({"lsblk", "--json", "--bytes", "--list", "--output",
                          "NAME,TYPE,SIZE,FSTYPE,LABEL,MOUNTPOINT,TRAN,RM,HOTPLUG,PKNAME,"
                          "PTTYPE,PARTTYPENAME"},
                         LIST_TIMEOUT);
  if (!r.ran) return load_ok_ = false;

  // Without a udev database lsblk knows no filesystem types or labels;
  // blkid then probes the devices (read-only).
  BlkidFields probed;
  if (!knows_filesystems(r.out)) {
    std::vector<std::string> devices;
    const nlohmann::json doc = parse_lsblk(r.out);
    for (const nlohmann::json* dev : shown_devices_of(doc))
      devices.push_back(paths_.dev + "/" + field_text(*dev, "name"));
    probed = probe_filesystems(devices);
  }
  std::optional<std::vector<MountRecord>> mounts;
  try {
    mounts = mounts_();
  } catch (const std::exception&) {
    mounts.reset();
  }
  return load_ok_ = load(r.out, probed, mounts);
}

LsblkTool::BlkidFields LsblkTool::probe_filesystems(const std::vector<std::string>& devices) {
  // One run per device: a device that does not answer (a failing card whose
  // reads take seconds each) costs its own time-out and only its own fields,
  // not those of every other drive.
  BlkidFields probed;
  for (const std::string& dev : devices) {
    CommandResult b = run_({"blkid", "-c", "/dev/null", "-o", "export", dev}, INFO_TIMEOUT);
    if (!b.ran) continue;
    for (auto& [path, fields] : parse_blkid_export(b.out)) probed[path] = std::move(fields);
  }
  // The export form writes label bytes above 127 and control bytes in a
  // notation of its own that a literal "M-" or "^" reads the same as. Such
  // a label comes again from the device's udev form, whose encoded label
  // gives every byte exactly.
  for (auto& [dev, fields] : probed) {
    auto label = fields.find("LABEL");
    if (label == fields.end() || !may_hold_notation(label->second) || dev.rfind("/", 0) != 0)
      continue;
    CommandResult u = run_({"blkid", "-c", "/dev/null", "-o", "udev", dev}, INFO_TIMEOUT);
    if (!u.ran) continue;
    if (auto enc = udev_value(u.out, "ID_FS_LABEL_ENC"))
      label->second = valid_utf8(decode_hex_escapes(*enc));
  }
  return probed;
}

std::optional<std::vector<std::string>> LsblkTool::list_disks() {
  if (!ensure_loaded()) return std::nullopt;
  return names_;
}

std::optional<DiskRecord> LsblkTool::describe_disk(const std::string& ident) {
  if (!ensure_loaded()) return std::nullopt;
  auto it = records_.find(ident);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::string LsblkTool::scan_path(const std::string& ident) const {
  return paths_.dev + "/" + ident;
}

// --- sysfs ------------------------------------------------------------------

std::string LsblkTool::sysfs_dir_of_devnum(dev_t rdev) const {
  std::string link = paths_.sysfs + "/dev/block/" + std::to_string(major(rdev)) + ":" +
                     std::to_string(minor(rdev));
  return real_path(link);
}

std::string LsblkTool::sysfs_dir_of(const std::string& dev_path) const {
  struct stat st;
  if (::stat(dev_path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    std::string d = sysfs_dir_of_devnum(st.st_rdev);
    if (!d.empty()) return d;
  }
  std::string name = last_component(dev_path);
  if (name.empty() || name == "." || name == "..") return "";
  return real_path(paths_.sysfs + "/class/block/" + name);
}

void LsblkTool::collect_physical(const std::string& dir, bool follow_backing, int depth,
                                 std::set<std::string>& out) const {
  // Iterative walk with a bound on depth and visits (sysfs has no cycles,
  // a test tree might).
  std::vector<std::pair<std::string, int>> todo{{dir, depth}};
  std::set<std::string> seen;
  while (!todo.empty() && seen.size() < kMaxVisits) {
    auto [d, dep] = todo.back();
    todo.pop_back();
    if (d.empty() || dep > kMaxHolderDepth || !seen.insert(d).second) continue;
    if (exists(d + "/partition")) {
      todo.emplace_back(real_path(fs::path(d).parent_path().string()), dep + 1);
      continue;
    }
    std::vector<std::string> slaves = dir_names(d + "/slaves");
    if (!slaves.empty()) {
      for (const auto& s : slaves) todo.emplace_back(real_path(d + "/slaves/" + s), dep + 1);
      continue;
    }
    out.insert(last_component(d));
    if (follow_backing && exists(d + "/loop/backing_file")) {
      // The whole name: a line break in it is part of the file name.
      std::string file = read_attribute(d + "/loop/backing_file");
      struct stat st;
      if (!file.empty() && ::stat(file.c_str(), &st) == 0)
        todo.emplace_back(sysfs_dir_of_devnum(st.st_dev), dep + 1);
    }
  }
}

std::set<std::string> LsblkTool::physical_disks(const std::string& dev_path) {
  std::set<std::string> out;
  collect_physical(sysfs_dir_of(dev_path), false, 0, out);
  return out;
}

std::set<std::string> LsblkTool::physical_disks_of_folder(
    std::optional<dev_t> dev, const std::optional<std::string>& device) {
  std::set<std::string> out;
  if (dev) collect_physical(sysfs_dir_of_devnum(*dev), true, 0, out);
  if (device && device->rfind("/", 0) == 0)
    collect_physical(sysfs_dir_of(*device), true, 0, out);
  return out;
}

std::string LsblkTool::whole_disk_path(const std::string& dev_path) {
  std::string d = sysfs_dir_of(dev_path);
  if (d.empty()) return dev_path;
  if (exists(d + "/partition")) d = fs::path(d).parent_path().string();
  return paths_.dev + "/" + last_component(d);
}

std::vector<std::string> LsblkTool::fallback_paths() {
  std::vector<std::string> out;
  for (const auto& name : dir_names(paths_.sysfs + "/class/block")) {
    std::string size = read_first_line(paths_.sysfs + "/class/block/" + name + "/size");
    if (size.empty() || size == "0") continue;  // no medium
    std::string p = paths_.dev + "/" + name;
    if (exists(p)) out.push_back(p);
  }
  return out;
}

bool LsblkTool::fallback_is_whole(const std::string& path) {
  std::string d = sysfs_dir_of(path);
  if (d.empty()) return disk_base(path) == last_component(path);
  return !exists(d + "/partition");
}

// --- unmounting -------------------------------------------------------------

CommandResult LsblkTool::unmount_disk(const std::string& whole) {
  const auto deadline = Clock::now() + UNMOUNT_TIMEOUT;
  std::string dir = sysfs_dir_of(whole);
  if (dir.empty()) return unmount_failure(whole + " ist kein Blockgerät");
  if (exists(dir + "/partition")) dir = fs::path(dir).parent_path().string();
  const std::string disk = last_component(dir);

  CommandResult failed;
  std::optional<std::vector<MountRecord>> mounts = mounts_for_unmount(mounts_, failed);
  if (!mounts) return failed;

  auto on_disk = [&](const std::string& device) {
    if (device.rfind("/", 0) != 0) return false;
    std::set<std::string> disks;
    collect_physical(sysfs_dir_of(device), false, 0, disks);
    return disks.count(disk) > 0;
  };
  auto mounted_here = [&](const std::vector<MountRecord>& list) {
    std::vector<std::string> mps;
    for (const auto& m : list)
      if (on_disk(m.device)) mps.push_back(m.mount_point);
    return mps;
  };

  // The disk of the running system and of active swap is never unmounted.
  std::vector<std::string> mps = mounted_here(*mounts);
  struct stat root;
  bool root_here = false;
  for (const auto& mp : mps) root_here = root_here || mp == "/";
  if (!root_here && ::stat("/", &root) == 0) {
    std::set<std::string> disks;
    collect_physical(sysfs_dir_of_devnum(root.st_dev), false, 0, disks);
    root_here = disks.count(disk) > 0;
  }
  if (root_here)
    return unmount_refused(paths_.dev + "/" + disk +
                           " enthält das laufende System (/) und wird nicht ausgehängt");
  for (const auto& [file, type] : read_swaps(paths_.swaps)) {
    bool here = false;
    struct stat st;
    if (type == "partition") {
      here = on_disk(file);
    } else if (::stat(file.c_str(), &st) == 0) {
      std::set<std::string> disks;
      collect_physical(sysfs_dir_of_devnum(st.st_dev), false, 0, disks);
      here = disks.count(disk) > 0;
    }
    if (here)
      return unmount_refused(paths_.dev + "/" + disk + " enthält aktiven Auslagerungsspeicher (" +
                             file + ") und wird nicht ausgehängt");
  }

  // Later mounts first, so that nested and stacked mounts go before those
  // beneath them. umount takes the topmost mount at a path: before each one
  // the mount list is read again, and a path where another drive's volume
  // now lies on top is left alone (unmounting it would unmount that drive).
  for (auto it = mps.rbegin(); it != mps.rend(); ++it) {
    mounts = mounts_for_unmount(mounts_, failed);
    if (!mounts) return failed;
    const MountRecord* top = nullptr;
    for (const auto& m : *mounts)
      if (m.mount_point == *it) top = &m;
    if (!top) continue;  // gone meanwhile
    if (!on_disk(top->device))
      return unmount_refused("Über " + *it + " ist ein anderes Laufwerk (" + top->device +
                             ") eingehängt; " + paths_.dev + "/" + disk + " bleibt eingehängt");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return unmount_failure("umount hat nicht innerhalb von 60 s geantwortet");
    CommandResult r = run_({"umount", *it}, left);
    if (!r.success()) return r;
  }

  try {
    mounts = mounts_();
  } catch (const std::exception& e) {
    return unmount_failure(e.what());
  }
  if (mounts) {
    std::vector<std::string> rest = mounted_here(*mounts);
    if (!rest.empty()) return unmount_refused(rest.front() + " ist noch eingehängt");
  }
  CommandResult ok;
  ok.ran = true;
  ok.exit_status = 0;
  return ok;
}

}  // namespace pixelfund
