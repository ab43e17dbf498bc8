/*
 * Checks how diskutil's property lists turn into the labelled entries of a drive list, and what is
 * listed when the tool gives nothing. Command output goes through parse_plist() and record_of()
 * into a DiskRecord, and list_devices_from_tool() joins the records with those of their stores or
 * parents to build the German labels. Answers are registered on a FakeRunner before the listing is
 * made; its recorded commands then show how often the tool was asked. If no entry can be built the
 * result is empty, and list_devices() can work from plain device paths instead, which the last
 * tests check with a tool of their own.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <set>

#include "system/disks.h"
#include "system/diskutil.h"
#include "tests/support/medium_file.h"
#include "tests/system/apple_silicon_layout.h"
#include "tests/system/fake_tools.h"

namespace pixelfund {
namespace {

using nlohmann::json;
using testing::FakeRunner;
using testing::exited;
using testing::plist_xml;
using testing::timed_out;

// diskutil list -plist of a machine with an internal disk, an APFS
// container and a USB card reader, as the tool prints it.
const char* const kRecordedList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AllDisks</key>
	<array>
		<string>disk0</string>
		<string>disk0s1</string>
		<string>disk0s2</string>
		<string>disk1</string>
		<string>disk1s1</string>
		<string>disk4</string>
		<string>disk4s1</string>
	</array>
	<key>AllDisksAndPartitions</key>
	<array>
		<dict>
			<key>Content</key>
			<string>GUID_partition_scheme</string>
			<key>DeviceIdentifier</key>
			<string>disk0</string>
			<key>Size</key>
			<integer>500277790720</integer>
		</dict>
	</array>
	<key>VolumesFromDisks</key>
	<array>
		<string>Macintosh HD</string>
		<string>CARD</string>
	</array>
	<key>WholeDisks</key>
	<array>
		<string>disk0</string>
		<string>disk1</string>
		<string>disk4</string>
	</array>
</dict>
</plist>
)";

// Carries FilesystemName beside FilesystemType and Size beside TotalSize, so reading it also shows
// which key of a pair is preferred.
const char* const kRecordedCardInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Bootable</key>
	<false/>
	<key>BusProtocol</key>
	<string>USB</string>
	<key>Content</key>
	<string>Microsoft Basic Data</string>
	<key>DeviceIdentifier</key>
	<string>disk4s1</string>
	<key>DeviceNode</key>
	<string>/dev/disk4s1</string>
	<key>FilesystemName</key>
	<string>ExFAT</string>
	<key>FilesystemType</key>
	<string>exfat</string>
	<key>FreeSpace</key>
	<integer>31000000000</integer>
	<key>Internal</key>
	<false/>
	<key>MountPoint</key>
	<string>/Volumes/CARD</string>
	<key>ParentWholeDisk</key>
	<string>disk4</string>
	<key>Size</key>
	<integer>32000000000</integer>
	<key>TotalSize</key>
	<integer>32000000000</integer>
	<key>VolumeName</key>
	<string>CARD</string>
	<key>WholeDisk</key>
	<false/>
</dict>
</plist>
)";

// Sizes are divided by 1024 at each step: 32000000000 / 1073741824 is 29.8. The path is the raw
// device although the tool reports disk4s1. The escapes are the German quotation marks around the
// volume name.
const char* const kCardLabel =
    "/dev/rdisk4s1  [29.8 GB, Partition, ExFAT, extern (USB), \u201ECARD\u201C, "
    "gemountet: /Volumes/CARD]";

// Ties a tool to the fake that answers for it. The fake has to be declared first because the tool
// is built from its runner.
struct Diskutil {
  FakeRunner fake;
  DiskutilTool tool{fake.runner()};
  // Only AllDisks is given, since the listing takes its identifiers from that key.
  void list(const std::vector<std::string>& ids) {
    fake.answers["diskutil list -plist"] = exited(0, plist_xml({{"AllDisks", ids}}));
  }
  // A second call for the same identifier replaces the earlier answer, so one test can list again
  // with changed values.
  void info(const std::string& ident, const json& dict) {
    fake.answers["diskutil info -plist /dev/" + ident] = exited(0, plist_xml(dict));
  }
  // A failed listing also ends up as an empty vector here. Tests that must tell failure from an
  // empty list call list_devices_from_tool() themselves.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    if (auto l = list_devices_from_tool(tool))
      for (const auto& e : *l) out.push_back(e.label);
    return out;
  }
  std::string label_of(const json& dict, const std::string& ident = "disk4s1") {
    list({ident});
    info(ident, dict);
    auto l = labels();
    return l.empty() ? "<none>" : l[0];
  }
};

TEST(PropertyList, XmlAndBinaryGiveTheSameValues) {
  auto v = parse_plist(kRecordedCardInfo);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["Size"], 32000000000ULL);
  EXPECT_EQ((*v)["Internal"], false);
  EXPECT_EQ((*v)["VolumeName"], "CARD");

  // The binary form is made from the same XML by libplist itself, with a real number and a data
  // value added, two types the recorded info does not contain.
  plist_t root = nullptr;
  plist_from_xml(kRecordedCardInfo, static_cast<uint32_t>(std::strlen(kRecordedCardInfo)), &root);
  ASSERT_NE(root, nullptr);
  plist_t arr = plist_new_array();
  // Appending hands the new node over to the array, and setting "Extra" hands the array over to
  // the root. The single plist_free(root) below therefore releases them all; freeing one of them
  // separately would release it twice.
  plist_array_append_item(arr, plist_new_real(1.5));
  // The length is given because the data starts with a zero byte and could not be measured as
  // text.
  plist_array_append_item(arr, plist_new_data("\x00\xff", 2));
  plist_dict_set_item(root, "Extra", arr);
  char* bin = nullptr;
  uint32_t len = 0;
  // Writes into a buffer of its own, so the tree can be freed before the buffer is parsed.
  plist_to_bin(root, &bin, &len);
  plist_free(root);
  ASSERT_NE(bin, nullptr);
  // The length must be passed along: a binary property list contains zero bytes, and a view made
  // from the bare pointer would end at the first one.
  auto b = parse_plist(std::string_view(bin, len));
  // The buffer is gone before the values are checked, so the parsed result must not point into it.
  std::free(bin);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)["Size"], 32000000000ULL);
  EXPECT_EQ((*b)["FilesystemName"], "ExFAT");
  EXPECT_EQ((*b)["Extra"][0], 1.5);
  EXPECT_TRUE((*b)["Extra"][1].is_binary());

  // Empty, foreign, cut-off and damaged input all give an empty optional and no exception.
  for (const char* bad : {"", "not a plist", "<plist><dict><key>a</key>", "bplist00\x01\x02"})
    EXPECT_FALSE(parse_plist(bad).has_value()) << bad;
}

TEST(DiskutilRecord, RecordedCardInfo) {
  auto info = parse_plist(kRecordedCardInfo);
  ASSERT_TRUE(info.has_value());
  // Fields not set here keep their defaults and are compared too, so the whole-disk flag must be
  // read as false from the recorded info.
  DiskRecord card;
  card.size = 32000000000ULL;
  card.fs_type = "ExFAT";  // FilesystemName before FilesystemType
  card.content = "Microsoft Basic Data";
  card.label = "CARD";
  card.mount_point = "/Volumes/CARD";
  card.bus = "USB";
  card.internal = false;
  card.parent = "disk4";
  EXPECT_EQ(DiskutilTool::record_of(*info), card);
  // The same dictionary wrapped in an array gives no record: the top level itself must be a
  // dictionary.
  EXPECT_EQ(DiskutilTool::record_of(json::array({*info})), std::nullopt);
}

TEST(DiskutilRecord, PhysicalStoresAsTheListGivesThem) {
  using Stores = std::vector<PhysicalStore>;
  // An empty list and an unreadable one are different answers: the first says that there are no
  // stores, the second that they are not known. Refusing to unmount while the system's disks are
  // unknown depends on keeping them apart. One bad entry spoils the whole list, even after a good
  // one. A store name that is not text spoils it as well, whereas a DeviceIdentifier that is not
  // text is only read as empty.
  const struct {
    const char* what;
    json stores;  // null: no APFSPhysicalStores key
    std::optional<Stores> read;
  } cases[] = {
      {"no key", nullptr, Stores{}},
      {"empty list", json::array(), Stores{}},
      {"stores in order",
       {{{"APFSPhysicalStore", "disk0s2"}}, {{"APFSPhysicalStore", "disk4s2"}, {"DeviceIdentifier", "disk4s2"}}},
       Stores{{"disk0s2", ""}, {"disk4s2", "disk4s2"}}},
      {"only the device identifier", {{{"DeviceIdentifier", "disk4s2"}}}, Stores{{"", "disk4s2"}}},
      {"device identifier no text", {{{"APFSPhysicalStore", "disk4s2"}, {"DeviceIdentifier", 4}}},
       Stores{{"disk4s2", ""}}},
      // A list the tool would not print is read as no list at all.
      {"no list", json("disk4s2"), std::nullopt},
      {"entry no dictionary", json::array({"disk4s2"}), std::nullopt},
      {"later entry no dictionary", {{{"APFSPhysicalStore", "disk0s2"}}, json::array()}, std::nullopt},
      {"store name no text", {{{"APFSPhysicalStore", 2}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    json info = {{"DeviceIdentifier", "disk5s1"}};
    if (!c.stores.is_null()) info["APFSPhysicalStores"] = c.stores;
    // Through the XML form, as the tool prints it.
    auto parsed = parse_plist(plist_xml(info));
    ASSERT_TRUE(parsed.has_value()) << c.what;
    std::optional<DiskRecord> r = DiskutilTool::record_of(*parsed);
    ASSERT_TRUE(r.has_value()) << c.what;
    // Compares optionals, so a missing list does not pass for an empty one.
    EXPECT_EQ(r->physical_stores, c.read) << c.what;
  }
}

TEST(DriveList, RecordedCardReaderEntry) {
  Diskutil du;
  // The list names seven identifiers, but only disk4 and disk4s1 get an info below; the other five
  // fail their look-up.
  du.fake.answers["diskutil list -plist"] = exited(0, kRecordedList);
  du.fake.answers["diskutil info -plist /dev/disk4s1"] = exited(0, kRecordedCardInfo);
  // Has Content but no filesystem, volume name or mount point, so its label shows the partition
  // scheme and ends with the location. Its size, 32010928128 / 1073741824, rounds to 29.8 like
  // that of the partition.
  du.info("disk4", {{"BusProtocol", "USB"}, {"Internal", false}, {"WholeDisk", true},
                    {"Size", 32010928128LL}, {"Content", "FDisk_partition_scheme"},
                    {"ParentWholeDisk", "disk4"}});
  auto list = list_devices_from_tool(du.tool);
  ASSERT_TRUE(list.has_value());
  // Identifiers without info are skipped; the others keep the list order.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (DeviceEntry{"/dev/rdisk4  [29.8 GB, ganze Disk, FDisk_partition_scheme, "
                                     "extern (USB)]",
                                     "/dev/rdisk4"}));
  EXPECT_EQ((*list)[1], (DeviceEntry{kCardLabel, "/dev/rdisk4s1"}));

  // Commands and their time-outs: one list, one info per identifier.
  std::vector<std::string> cmds = du.fake.commands();
  // One list and seven infos, the failed ones included.
  ASSERT_EQ(cmds.size(), 8u);
  EXPECT_EQ(cmds[0], "diskutil list -plist");
  EXPECT_EQ(du.fake.calls[0].timeout, std::chrono::seconds(15));
  EXPECT_EQ(cmds[1], "diskutil info -plist /dev/disk0");
  // Starts at 1 because call 0 is the list, which has the longer time-out checked above.
  for (size_t i = 1; i < du.fake.calls.size(); ++i)
    EXPECT_EQ(du.fake.calls[i].timeout, std::chrono::seconds(10));
  // The parent disk4 is listed itself: its info is asked once.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "diskutil info -plist /dev/disk4"), 1);
}

TEST(DriveList, OneToolRunPerIdentifierAndOneForTheListing) {
  FakeRunner fake;
  testing::answer_as_apple_silicon_mac(fake);
  // A single tool serves the whole listing; an info fetched for an entry must also do when another
  // entry names that disk as its store or parent.
  DiskutilTool tool(fake.runner());
  auto list = list_devices_from_tool(tool);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 21u);
  // 21 identifiers, 20 of them with a parent or store other than
  // themselves, all of these listed too: 22 runs, none repeated.
  std::vector<std::string> cmds = fake.commands();
  EXPECT_EQ(cmds.size(), 22u);
  // A command run twice would appear once in the set and make it smaller than the list of
  // commands.
  std::set<std::string> distinct(cmds.begin(), cmds.end());
  EXPECT_EQ(distinct.size(), cmds.size());
  // The stores' values still decide the location.
  EXPECT_EQ((*list)[13].label,
            "/dev/rdisk3s1s1  [460.4 GB, Partition, APFS, intern, \u201EMacintosh HD\u201C, gemountet: /]");
  EXPECT_EQ((*list)[20].label,
            "/dev/rdisk4s1  [29.7 GB, Partition, MS-DOS (FAT32), extern (Secure Digital), "
            "\u201ECARD\u201C, gemountet: /Volumes/CARD]");
  // With no filesystem to name, the Content text is shown as it stands.
  EXPECT_EQ((*list)[4].label, "/dev/rdisk1  [460.4 GB, ganze Disk, EF57347C-0000-11AA-AA11-00306543ECAC, intern]");
}

TEST(DriveList, LabelParts) {
  const json card = {{"Size", 32000000000LL}, {"WholeDisk", false}, {"FilesystemName", "ExFAT"},
                     {"VolumeName", "CARD"}, {"MountPoint", "/Volumes/CARD"},
                     {"BusProtocol", "USB"}, {"Internal", false}};
  // Applies a patch to a copy of the card, so the cases do not affect each other. A null value
  // removes the key; other values replace or add it.
  auto with = [&](json patch) {
    json d = card;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.value().is_null()) d.erase(it.key());
      else d[it.key()] = it.value();
    }
    return d;
  };
  // Internal decides the location first: true gives "intern" without the bus, false gives "extern"
  // with the bus in brackets unless it is empty. Without Internal only the exact text "USB" counts
  // as external; "usb" or "PCI-Express" leaves the location out.
  const struct {
    // The card has no TotalSize, so removing Size leaves nothing to show but "?". A Size of 0
    // counts as missing: with TotalSize 1536 the label says 1536 / 1024 = 1.5 KB.
    json patch;
    // The filesystem is taken from FilesystemName, then FilesystemType, then Content, and an empty
    // text is passed over like a missing key. Parts without a value vanish together with their
    // comma. Volume names are printed as they are, even with quotation marks or angle brackets
    // inside.
    const char* label;
  } cases[] = {
      {json::object(), kCardLabel},
      // Location part.
      {{{"Internal", true}}, "/dev/rdisk4s1  [29.8 GB, Partition, ExFAT, intern, \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"Internal", false}, {"BusProtocol", ""}}, "/dev/rdisk4s1  [29.8 GB, Partition, ExFAT, extern, \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"Internal", false}, {"BusProtocol", "SATA"}}, "/dev/rdisk4s1  [29.8 GB, Partition, ExFAT, extern (SATA), \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"Internal", nullptr}}, kCardLabel},
      {{{"Internal", nullptr}, {"BusProtocol", "usb"}}, "/dev/rdisk4s1  [29.8 GB, Partition, ExFAT, \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"Internal", nullptr}, {"BusProtocol", "PCI-Express"}}, "/dev/rdisk4s1  [29.8 GB, Partition, ExFAT, \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"Internal", nullptr}, {"BusProtocol", nullptr}}, "/dev/rdisk4s1  [29.8 GB, Partition, ExFAT, \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      // Size part.
      {{{"Size", 0}, {"TotalSize", 1536}}, "/dev/rdisk4s1  [1.5 KB, Partition, ExFAT, extern (USB), \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"Size", nullptr}, {"TotalSize", 2048}}, "/dev/rdisk4s1  [2.0 KB, Partition, ExFAT, extern (USB), \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"Size", 0}, {"TotalSize", 0}}, "/dev/rdisk4s1  [?, Partition, ExFAT, extern (USB), \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"Size", nullptr}}, "/dev/rdisk4s1  [?, Partition, ExFAT, extern (USB), \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      // Kind, filesystem, volume and mount parts.
      {{{"WholeDisk", true}, {"FilesystemName", nullptr}, {"Content", "GUID_partition_scheme"},
        {"VolumeName", nullptr}, {"MountPoint", nullptr}},
       "/dev/rdisk4s1  [29.8 GB, ganze Disk, GUID_partition_scheme, extern (USB)]"},
      {{{"FilesystemName", ""}, {"FilesystemType", "msdos"}, {"Content", "DOS_FAT_32"}}, "/dev/rdisk4s1  [29.8 GB, Partition, msdos, extern (USB), \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"FilesystemName", nullptr}, {"FilesystemType", ""}, {"Content", "Apple_HFS"}}, "/dev/rdisk4s1  [29.8 GB, Partition, Apple_HFS, extern (USB), \u201ECARD\u201C, gemountet: /Volumes/CARD]"},
      {{{"FilesystemName", nullptr}, {"VolumeName", ""}, {"MountPoint", ""}}, "/dev/rdisk4s1  [29.8 GB, Partition, extern (USB)]"},
      {{{"VolumeName", "Fotos \u201E2024\u201C & <mehr>"}}, "/dev/rdisk4s1  [29.8 GB, Partition, ExFAT, extern (USB), \u201EFotos \u201E2024\u201C & <mehr>\u201C, gemountet: /Volumes/CARD]"},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, with no parent or store registered, so the label rests on the
    // patched values alone.
    Diskutil du;
    EXPECT_EQ(du.label_of(with(c.patch)), c.label) << c.patch.dump();
  }
}

TEST(DriveList, PhysicalStoreAndParentDecideTheLocation) {
  {  // APFS volume whose first store lies on a USB disk.
    Diskutil du;
    // The volume says nothing about its own location, so the first store supplies "USB" and
    // external. Had the second store been used, the label would say "intern".
    du.info("disk4s2", {{"BusProtocol", "USB"}, {"Internal", false}});
    du.info("disk7s2", {{"BusProtocol", "SATA"}, {"Internal", true}});
    EXPECT_EQ(du.label_of({{"Size", 1024}, {"FilesystemName", "APFS"},
                           {"APFSPhysicalStores", {{{"APFSPhysicalStore", "disk4s2"}},
                                                   {{"APFSPhysicalStore", "disk7s2"}}}},
                           {"ParentWholeDisk", "disk5"}},
                          "disk5s1"),
              "/dev/rdisk5s1  [1.0 KB, Partition, APFS, extern (USB)]");
  }
  {  // Store named by DeviceIdentifier when APFSPhysicalStore is empty.
    Diskutil du;
    // Has no Internal, yet the bus name "USB" alone is enough for "extern (USB)".
    du.info("disk4s2", {{"BusProtocol", "USB"}});
    EXPECT_EQ(du.label_of({{"Size", 1024},
                           {"APFSPhysicalStores", {{{"APFSPhysicalStore", ""},
                                                    {"DeviceIdentifier", "disk4s2"}}}}},
                          "disk5s1"),
              "/dev/rdisk5s1  [1.0 KB, Partition, extern (USB)]");
  }
  {  // Stores that are no list of dictionaries: the parent is asked.
    Diskutil du;
    // The volume's parent, disk2, is internal. Its "intern" in the label shows that the look-up
    // went on to the parent and did not stop at the unusable stores.
    du.info("disk2", {{"BusProtocol", "PCI-Express"}, {"Internal", true}});
    EXPECT_EQ(du.label_of({{"Size", 1024}, {"APFSPhysicalStores", {"disk4s2"}},
                           {"ParentWholeDisk", "disk2"}},
                          "disk2s1"),
              "/dev/rdisk2s1  [1.0 KB, Partition, intern]");
  }
  {  // A parent without Internal and with an empty bus keeps the own values;
     // a parent's false replaces the own true.
    Diskutil du;
    // This parent offers nothing usable, so the volume's own Internal, true, stands and hides its
    // USB bus.
    du.info("disk3", {{"BusProtocol", ""}});
    EXPECT_EQ(du.label_of({{"Size", 1024}, {"BusProtocol", "USB"}, {"Internal", true},
                           {"ParentWholeDisk", "disk3"}},
                          "disk3s1"),
              "/dev/rdisk3s1  [1.0 KB, Partition, intern]");
    // Replaces the parent's info between two listings by the same tool, which must ask again and
    // not reuse the earlier answer. The new false overrides the volume's own true, while the bus
    // still comes from the volume because the parent gives none.
    du.info("disk3", {{"Internal", false}});
    EXPECT_EQ(du.label_of({{"Size", 1024}, {"BusProtocol", "USB"}, {"Internal", true},
                           {"ParentWholeDisk", "disk3"}},
                          "disk3s1"),
              "/dev/rdisk3s1  [1.0 KB, Partition, extern (USB)]");
  }
  {  // A parent that cannot be read leaves the own values.
    Diskutil du;
    // No answer is registered for disk9. The volume's own bus remains, and "USB" without Internal
    // gives "extern".
    EXPECT_EQ(du.label_of({{"Size", 1024}, {"BusProtocol", "USB"}, {"ParentWholeDisk", "disk9"}},
                          "disk9s1"),
              "/dev/rdisk9s1  [1.0 KB, Partition, extern (USB)]");
  }
  {  // A whole disk that is its own parent causes no second command.
    Diskutil du;
    // The label is not needed; the call is made for the commands it leaves in the fake.
    du.label_of({{"Size", 1024}, {"WholeDisk", true}, {"ParentWholeDisk", "disk4"}}, "disk4");
    EXPECT_EQ(du.fake.commands(),
              (std::vector<std::string>{"diskutil list -plist", "diskutil info -plist /dev/disk4"}));
  }
}

TEST(DriveList, FailedRunsAndOutputs) {
  {  // One info that times out drops only its identifier.
    Diskutil du;
    // The identifier that fails stands in the middle, so the entries before and after it must both
    // survive, in order.
    du.list({"disk2", "disk3", "disk4"});
    du.info("disk2", {{"Size", 1024}});
    du.fake.answers["diskutil info -plist /dev/disk3"] = timed_out("diskutil", 10);
    du.info("disk4", {{"Size", 2048}});
    EXPECT_EQ(du.labels(), (std::vector<std::string>{"/dev/rdisk2  [1.0 KB, Partition]",
                                                     "/dev/rdisk4  [2.0 KB, Partition]"}));
  }
  {  // An exit status other than 0 with a property list is used; output that
     // is no property list or whose top level is no dictionary is skipped.
    Diskutil du;
    du.list({"disk2", "disk3", "disk5"});
    // The output decides, not the exit status: a readable property list counts even with status 1.
    du.fake.answers["diskutil info -plist /dev/disk2"] = exited(1, plist_xml({{"Size", 1024}}));
    du.fake.answers["diskutil info -plist /dev/disk3"] = exited(0, "Could not find disk");
    du.fake.answers["diskutil info -plist /dev/disk5"] = exited(0, plist_xml(json::array({1})));
    EXPECT_EQ(du.labels(), (std::vector<std::string>{"/dev/rdisk2  [1.0 KB, Partition]"}));
  }
  // Each of these must give an empty optional and not an empty list. In the case without AllDisks,
  // the disk under WholeDisks must not be taken in its place.
  const struct {
    const char* what;
    CommandResult list;
  } broken[] = {
      {"missing", CommandResult{}},
      {"time-out", timed_out("diskutil", 15)},
      {"empty AllDisks", exited(0, plist_xml({{"AllDisks", json::array()}}))},
      {"no AllDisks", exited(0, plist_xml({{"WholeDisks", {"disk0"}}}))},
      {"not a plist", exited(0, "")},
      {"top level no dictionary", exited(0, plist_xml(json::array({"disk0"})))},
  };
  for (const auto& b : broken) {
    Diskutil du;
    du.fake.answers["diskutil list -plist"] = b.list;
    // The info of disk0 is readable, so the failure can only come from the list.
    du.info("disk0", {{"Size", 1024}});
    EXPECT_FALSE(list_devices_from_tool(du.tool).has_value()) << b.what;
  }
  {  // Identifiers that all fail: none.
    Diskutil du;
    // The list itself is readable, but disk2 has no info. With no entry left the result is the
    // same as for a failed list.
    du.list({"disk2"});
    EXPECT_FALSE(list_devices_from_tool(du.tool).has_value());
  }
}

// The disk tool gives nothing; the fall-back walks the given device paths.
class FallbackTool final : public DiskTool {
 public:
  explicit FallbackTool(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  // No list and, below, no description: this is what sends list_devices() to the fall-back paths.
  std::optional<std::vector<std::string>> list_disks() override { return std::nullopt; }
  std::optional<DiskRecord> describe_disk(const std::string&) override { return std::nullopt; }
  std::string scan_path(const std::string& ident) const override { return "/dev/r" + ident; }
  std::string whole_disk_path(const std::string& p) override { return p; }
  CommandResult unmount_disk(const std::string&) override { return {}; }
  // Hands out a copy, so the listing can sort it and drop duplicates without changing the fake.
  std::vector<std::string> fallback_paths() override { return paths_; }
  // Borrows the rule of the real tool, so "ganze Disk" and "Partition" in the labels below are
  // decided by DiskutilTool and not by this class.
  bool fallback_is_whole(const std::string& p) override {
    return DiskutilTool().fallback_is_whole(p);
  }
  std::set<std::string> physical_disks(const std::string&) override { return {}; }
  std::set<std::string> physical_disks_of_folder(std::optional<dev_t>,
                                                 const std::optional<std::string>&) override {
    return {};
  }

 private:
  std::vector<std::string> paths_;
};

TEST(DriveList, FallbackListsDevicesInNaturalOrder) {
  // Seven paths out of order, with rdisk4s1 given twice, must give six entries. Numbers are
  // compared as numbers, so rdisk2 comes before rdisk10, where plain text order would put it
  // after. A partition follows its own disk.
  FallbackTool tool({"/dev/rdisk10", "/dev/rdisk4s1", "/dev/rdisk0", "/dev/rdisk4",
                     "/dev/rdisk2", "/dev/rdisk0s1", "/dev/rdisk4s1"});
  // The mount is looked up under the block name: rdisk4s1 finds the record of /dev/disk4s1. The
  // record under the raw name /dev/rdisk0 is never matched, so "/nope" must not show up in a
  // label.
  std::vector<MountRecord> mounts = {{"/dev/disk4s1", "/Volumes/CARD", "msdos"},
                                     {"/dev/rdisk0", "/nope", "x"}};
  std::vector<DeviceEntry> list = list_devices(tool, mounts);
  // Unreadable raw devices (none exist here) give "?".
  EXPECT_EQ(list, (std::vector<DeviceEntry>{
                      {"/dev/rdisk0  [?, ganze Disk]", "/dev/rdisk0"},
                      {"/dev/rdisk0s1  [?, Partition]", "/dev/rdisk0s1"},
                      {"/dev/rdisk2  [?, ganze Disk]", "/dev/rdisk2"},
                      {"/dev/rdisk4  [?, ganze Disk]", "/dev/rdisk4"},
                      {"/dev/rdisk4s1  [?, Partition, msdos, gemountet: /Volumes/CARD]",
                       "/dev/rdisk4s1"},
                      {"/dev/rdisk10  [?, ganze Disk]", "/dev/rdisk10"}}));
  // Neither paths nor a mount list: the result is an empty list, with no error.
  FallbackTool nothing({});
  EXPECT_TRUE(list_devices(nothing, std::nullopt).empty());
}

TEST(DriveList, FallbackReadsTheSizeOfAReadableDevice) {
  testing::TempDir dir;
  // An ordinary file takes the place of a raw device, so that a size can be read without access to
  // a real disk.
  std::string p = dir.file("rdisk7");
  testing::MediumBuilder(1536 * 1024).write(p);
  FallbackTool tool({p});
  auto list = list_devices(tool, std::nullopt);
  ASSERT_EQ(list.size(), 1u);
  // 1536 * 1024 bytes are 1.5 times 1024 * 1024, shown as 1.5 MB. Without a mount list there is no
  // filesystem or mount part.
  EXPECT_EQ(list[0].label, p + "  [1.5 MB, Partition]");
}

}  // namespace
}  // namespace pixelfund
