// diskutil's answers on an Apple-silicon Mac with an SD card: the internal
// disk disk0 with its three APFS stores (disk0s1 for the boot container
// disk1, disk0s2 for the system container disk3, disk0s3 for the recovery
// container disk2); the system volume's snapshot disk3s1s1 mounted at "/"
// and the data volume disk3s5 at /System/Volumes/Data; the card disk4 with
// one FAT32 partition. 21 identifiers, as `diskutil list -plist` and
// `diskutil info -plist` print them (the keys the program does not read are
// kept where diskutil has them, shortened elsewhere).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/mounts.h"
#include "tests/system/fake_tools.h"

namespace pixelfund::testing {

// The identifiers under AllDisks must stay in step with answer_as_apple_silicon_mac, which
// registers an info answer for each of the 21. An identifier added here needs an answer there and,
// if it is a whole disk, an entry under WholeDisks as well.
inline const char* const kAppleSiliconList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AllDisks</key>
	<array>
		<string>disk0</string>
		<string>disk0s1</string>
		<string>disk0s2</string>
		<string>disk0s3</string>
		<string>disk1</string>
		<string>disk1s1</string>
		<string>disk1s2</string>
		<string>disk1s3</string>
		<string>disk2</string>
		<string>disk2s1</string>
		<string>disk2s2</string>
		<string>disk3</string>
		<string>disk3s1</string>
		<string>disk3s1s1</string>
		<string>disk3s2</string>
		<string>disk3s3</string>
		<string>disk3s4</string>
		<string>disk3s5</string>
		<string>disk3s6</string>
		<string>disk4</string>
		<string>disk4s1</string>
	</array>
	<key>VolumesFromDisks</key>
	<array>
		<string>Macintosh HD</string>
		<string>Macintosh HD - Data</string>
		<string>CARD</string>
	</array>
	<key>WholeDisks</key>
	<array>
		<string>disk0</string>
		<string>disk1</string>
		<string>disk2</string>
		<string>disk3</string>
		<string>disk4</string>
	</array>
</dict>
</plist>
)";

// The mounted system volume: a sealed snapshot of disk3s1.
inline const char* const kAppleSiliconRootInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>APFSContainerReference</key>
	<string>disk3</string>
	<key>APFSPhysicalStores</key>
	<array>
		<dict>
			<key>APFSPhysicalStore</key>
			<string>disk0s2</string>
		</dict>
	</array>
	<key>APFSSnapshot</key>
	<true/>
	<key>APFSSnapshotName</key>
	<string>com.apple.os.update-6A3D5C1E0B9F</string>
	<key>APFSVolumeGroupID</key>
	<string>5A6B1C1E-8D0F-4C34-9B3D-2E1F0A9C7D11</string>
	<key>BusProtocol</key>
	<string>Apple Fabric</string>
	<key>Content</key>
	<string>41504653-0000-11AA-AA11-00306543ECAC</string>
	<key>DeviceIdentifier</key>
	<string>disk3s1s1</string>
	<key>DeviceNode</key>
	<string>/dev/disk3s1s1</string>
	<key>FilesystemName</key>
	<string>APFS</string>
	<key>FilesystemType</key>
	<string>apfs</string>
	<key>Internal</key>
	<true/>
	<key>MountPoint</key>
	<string>/</string>
	<key>ParentWholeDisk</key>
	<string>disk3</string>
	<key>Size</key>
	<integer>494384795648</integer>
	<key>SolidState</key>
	<true/>
	<key>TotalSize</key>
	<integer>494384795648</integer>
	<key>VolumeName</key>
	<string>Macintosh HD</string>
	<key>WholeDisk</key>
	<false/>
	<key>Writable</key>
	<false/>
</dict>
</plist>
)";

// The writable counterpart of the root volume: same container disk3 and same store disk0s2, but
// its own identifier and mount point, and Writable is true where the snapshot has false. Both lead
// to the same physical disk through the store, disk0s2 being a partition of disk0.
inline const char* const kAppleSiliconDataInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>APFSContainerReference</key>
	<string>disk3</string>
	<key>APFSPhysicalStores</key>
	<array>
		<dict>
			<key>APFSPhysicalStore</key>
			<string>disk0s2</string>
		</dict>
	</array>
	<key>BusProtocol</key>
	<string>Apple Fabric</string>
	<key>Content</key>
	<string>41504653-0000-11AA-AA11-00306543ECAC</string>
	<key>DeviceIdentifier</key>
	<string>disk3s5</string>
	<key>DeviceNode</key>
	<string>/dev/disk3s5</string>
	<key>FilesystemName</key>
	<string>APFS</string>
	<key>FilesystemType</key>
	<string>apfs</string>
	<key>Internal</key>
	<true/>
	<key>MountPoint</key>
	<string>/System/Volumes/Data</string>
	<key>ParentWholeDisk</key>
	<string>disk3</string>
	<key>Size</key>
	<integer>494384795648</integer>
	<key>SolidState</key>
	<true/>
	<key>VolumeName</key>
	<string>Macintosh HD - Data</string>
	<key>WholeDisk</key>
	<false/>
	<key>Writable</key>
	<true/>
</dict>
</plist>
)";

// The physical end of the chain: WholeDisk is true and ParentWholeDisk names the disk itself. Size
// is 43008 bytes more than the three stores together (524288000 + 494384795648 + 5368664064 =
// 500277747712), so the partitions fit on the disk. Keep that true when changing a size.
inline const char* const kAppleSiliconDiskInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>BusProtocol</key>
	<string>Apple Fabric</string>
	<key>Content</key>
	<string>GUID_partition_scheme</string>
	<key>DeviceIdentifier</key>
	<string>disk0</string>
	<key>DeviceNode</key>
	<string>/dev/disk0</string>
	<key>Internal</key>
	<true/>
	<key>MediaName</key>
	<string>APPLE SSD AP0512Q</string>
	<key>ParentWholeDisk</key>
	<string>disk0</string>
	<key>Size</key>
	<integer>500277790720</integer>
	<key>SolidState</key>
	<true/>
	<key>VirtualOrPhysical</key>
	<string>Physical</string>
	<key>WholeDisk</key>
	<true/>
</dict>
</plist>
)";

// The mounted filesystems of that Mac (getfsstat's order).
inline std::vector<MountRecord> apple_silicon_mounts() {
  // The root entry names the snapshot disk3s1s1, not its volume disk3s1. Two sources, "devfs" and
  // "map auto_home", are no device paths. disk3s3 and the volumes of disk2 are absent, so they
  // count as unmounted. For volumes such as disk3s6 this list is the sole source of the mount
  // point, as their info answers carry no MountPoint.
  return {{"/dev/disk3s1s1", "/", "apfs"},
          {"devfs", "/dev", "devfs"},
          {"/dev/disk3s6", "/System/Volumes/VM", "apfs"},
          {"/dev/disk3s2", "/System/Volumes/Preboot", "apfs"},
          {"/dev/disk3s4", "/System/Volumes/Update", "apfs"},
          {"/dev/disk1s2", "/System/Volumes/xarts", "apfs"},
          {"/dev/disk1s1", "/System/Volumes/iSCPreboot", "apfs"},
          {"/dev/disk1s3", "/System/Volumes/Hardware", "apfs"},
          {"/dev/disk3s5", "/System/Volumes/Data", "apfs"},
          {"map auto_home", "/System/Volumes/Data/home", "autofs"},
          {"/dev/disk4s1", "/Volumes/CARD", "msdos"}};
}

// Gives `fake` diskutil's answers of that Mac: the listing and the info of
// every identifier.
inline void answer_as_apple_silicon_mac(FakeRunner& fake) {
  using nlohmann::json;
  // The key is the complete command line as one string, so a different option order or device
  // spelling would not find the answer. The next three answers are the full texts above; the
  // remaining ones are generated from JSON.
  fake.answers["diskutil list -plist"] = exited(0, kAppleSiliconList);
  fake.answers["diskutil info -plist /dev/disk0"] = exited(0, kAppleSiliconDiskInfo);
  fake.answers["diskutil info -plist /dev/disk3s1s1"] = exited(0, kAppleSiliconRootInfo);
  fake.answers["diskutil info -plist /dev/disk3s5"] = exited(0, kAppleSiliconDataInfo);
  const json internal = {{"BusProtocol", "Apple Fabric"}, {"Internal", true}, {"SolidState", true}};
  // Completes a dictionary and registers it as the answer for one identifier. `dict` is taken by
  // value, so the additions stay local to the call. For "disk0s1" it fills in DeviceIdentifier
  // "disk0s1" and DeviceNode "/dev/disk0s1" and answers "diskutil info -plist /dev/disk0s1".
  auto add = [&](const std::string& ident, json dict) {
    // The shared properties are written last and replace equal keys passed by the caller. A device
    // with another bus or with Internal false therefore cannot go through `add`, which is why the
    // card's two answers are built directly.
    for (auto it = internal.begin(); it != internal.end(); ++it) dict[it.key()] = it.value();
    dict["DeviceIdentifier"] = ident;
    dict["DeviceNode"] = "/dev/" + ident;
    fake.answers["diskutil info -plist /dev/" + ident] = exited(0, plist_xml(dict));
  };
  // The three stores on disk0.
  const std::pair<const char*, long long> stores[] = {
      {"disk0s1", 524288000LL}, {"disk0s2", 494384795648LL}, {"disk0s3", 5368664064LL}};
  // These are real partitions, hence "Physical" and disk0 as parent. They carry no reference to
  // the container they hold: the link runs the other way, from a container or volume to its store.
  for (const auto& [ident, size] : stores)
    add(ident, {{"Content", "Apple_APFS"}, {"ParentWholeDisk", "disk0"}, {"Size", size},
                {"WholeDisk", false}, {"VirtualOrPhysical", "Physical"}});
  // The synthesized containers and their volumes.
  struct Container {
    // Identifier of the synthesized whole disk, used as the parent and container reference of its
    // volumes.
    const char* disk;
    // Partition of disk0 that backs the container, the one link from the virtual disk to the
    // physical one.
    const char* store;
    std::vector<std::pair<std::string, std::string>> volumes;  // identifier, name
  };
  // Container numbers do not follow store numbers: disk0s3 backs disk2 and disk0s2 backs disk3.
  // disk3s1s1 and disk3s5 are left out on purpose, since listing them here would replace their
  // written-out answers and lose the mount points.
  const Container containers[] = {
      {"disk1", "disk0s1", {{"disk1s1", "iSCPreboot"}, {"disk1s2", "xART"}, {"disk1s3", "Hardware"}}},
      {"disk2", "disk0s3", {{"disk2s1", "Recovery"}, {"disk2s2", "Update"}}},
      {"disk3", "disk0s2",
       {{"disk3s1", "Macintosh HD"}, {"disk3s2", "Preboot"}, {"disk3s3", "Recovery"},
        {"disk3s4", "Update"}, {"disk3s6", "VM"}}},
  };
  for (const auto& c : containers) {
    // An array holding one object, such as [{"APFSPhysicalStore": "disk0s2"}], the same shape as
    // the array of dicts in the property lists above. The container and its volumes share it.
    const json stores_of = json::array({{{"APFSPhysicalStore", c.store}}});
    // A container is its own ParentWholeDisk, so following parents from disk3s1 stops at disk3 and
    // never reaches hardware. Getting to the physical disk takes the store: disk3, then disk0s2,
    // then its parent disk0.
    add(c.disk, {{"Content", "EF57347C-0000-11AA-AA11-00306543ECAC"}, {"APFSPhysicalStores", stores_of},
                 {"ParentWholeDisk", c.disk}, {"Size", 494384795648LL}, {"WholeDisk", true},
                 {"VirtualOrPhysical", "Virtual"}});
    // Volumes repeat the store of their container, so the physical disk can be found from a volume
    // without asking about the container first. For disk3s1 that gives disk0s2 directly.
    for (const auto& [ident, name] : c.volumes)
      add(ident, {{"APFSContainerReference", c.disk}, {"APFSPhysicalStores", stores_of},
                  {"Content", "41504653-0000-11AA-AA11-00306543ECAC"}, {"FilesystemName", "APFS"},
                  {"FilesystemType", "apfs"}, {"ParentWholeDisk", c.disk}, {"Size", 494384795648LL},
                  {"VolumeName", name}, {"WholeDisk", false}});
  }
  // The SD card in the built-in reader.
  fake.answers["diskutil info -plist /dev/disk4"] =
      exited(0, plist_xml({{"BusProtocol", "Secure Digital"}, {"Content", "FDisk_partition_scheme"},
                           {"DeviceIdentifier", "disk4"}, {"Internal", false}, {"ParentWholeDisk", "disk4"},
                           {"RemovableMedia", true}, {"Size", 31914983424LL}, {"WholeDisk", true}}));
  // MountPoint and device must agree with the last record of apple_silicon_mounts. The partition
  // is 4194304 bytes smaller than the card (31914983424 - 31910789120), and RemovableMedia is
  // given for the whole disk alone, so a reader has to go to the parent disk4 for it.
  fake.answers["diskutil info -plist /dev/disk4s1"] =
      exited(0, plist_xml({{"BusProtocol", "Secure Digital"}, {"Content", "Windows_FAT_32"},
                           {"DeviceIdentifier", "disk4s1"}, {"FilesystemName", "MS-DOS (FAT32)"},
                           {"FilesystemType", "msdos"}, {"Internal", false}, {"MountPoint", "/Volumes/CARD"},
                           {"ParentWholeDisk", "disk4"}, {"Size", 31910789120LL}, {"VolumeName", "CARD"},
                           {"WholeDisk", false}}));
}

}  // namespace pixelfund::testing
