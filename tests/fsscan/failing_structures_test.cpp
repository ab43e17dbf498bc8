// The filesystem scan and the allocation map on FAT32, exFAT and NTFS media
// whose structures (root folder, a folder, the FAT, an MFT record) hold
// unreadable sectors, read through a device that fails there
// (tests/support/fake_device.h). What the scan lists is compared with The
// Sleuth Kit's own `fls -rd` on a copy of the medium with those sectors
// zero-filled. exFAT and NTFS media are filled through FUSE (exfat-fuse,
// ntfs-3g) and a loop device; those cases are skipped where that is not
// allowed.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsscan/deleted_state.h"
#include "fsscan/fs_geometry.h"
#include "fsscan/fs_scan.h"
#include "media/errors.h"
#include "media/find_reader.h"
#include "tests/support/fake_device.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund {
namespace {

using testing::FakeDevice;
using testing::find_program;
using testing::run_program;
using testing::TempDir;

using Span = std::pair<std::int64_t, std::int64_t>;

// ------------------------------------------------------------ geometry

Bytes boot_sector(std::initializer_list<std::pair<std::size_t, std::uint64_t>> fields_le,
                  std::initializer_list<std::pair<std::size_t, int>> widths, const char* oem) {
  Bytes b(512, 0);
  std::copy(oem, oem + 8, b.begin() + 3);
  auto w = widths.begin();
  for (const auto& [at, v] : fields_le) {
    for (int i = 0; i < w->second; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    ++w;
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

TEST(FsGeometry, BootSectorsGiveTheCopiesOfTheirStructures) {
  // FAT32: 512-byte sectors, 1 sector per cluster, 32 reserved, 2 FATs of
  // 700 sectors, 90000 sectors in all, backup boot sector at 6.
  const Bytes fat32 = boot_sector({{11, 512}, {13, 1}, {14, 32}, {16, 2}, {32, 90000}, {36, 700}, {44, 2}, {50, 6}},
                                  {{11, 2}, {13, 1}, {14, 2}, {16, 1}, {32, 4}, {36, 4}, {44, 4}, {50, 2}},
                                  "mkfs.fat");
  const std::int64_t off = 1048576;
  auto g = parse_boot_sector(fat32, off, off + 90000 * 512);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, FsKind::fat32);
  EXPECT_EQ(g->fat_start, off + 32 * 512);
  EXPECT_EQ(g->fat_bytes, 700 * 512);
  EXPECT_EQ(g->heap_start, off + (32 + 1400) * 512);
  const auto copies = structure_copies(*g);
  const std::int64_t f1 = off + 32 * 512, f2 = f1 + 700 * 512;
  for (const StructureCopy& c : std::vector<StructureCopy>{{f1, f2, f2}, {f2, f2 + 700 * 512, f1},
                                                           {off, off + 3 * 512, off + 6 * 512},
                                                           {off + 6 * 512, off + 9 * 512, off}})
    EXPECT_NE(std::find(copies.begin(), copies.end(), c), copies.end()) << c.start << " " << c.copy;
  // The entries of one FAT sector decide 128 clusters, wherever the FAT
  // sector lies in either FAT.
  EXPECT_EQ(clusters_of_fat_bytes(*g, f1 + 512, f1 + 1024), (std::pair<std::int64_t, std::int64_t>{128, 256}));
  EXPECT_EQ(clusters_of_fat_bytes(*g, f2 + 512, f2 + 1024), (std::pair<std::int64_t, std::int64_t>{128, 256}));
  EXPECT_EQ(clusters_of_fat_bytes(*g, f1, f1 + 512), (std::pair<std::int64_t, std::int64_t>{2, 128}));
  EXPECT_FALSE(clusters_of_fat_bytes(*g, g->heap_start, g->heap_start + 512));
  EXPECT_EQ(cluster_bytes(*g, 2, 3), (Span{g->heap_start, g->heap_start + 512}));
  EXPECT_EQ(fat_bytes_of_clusters(*g, 128, 129), (Span{f1 + 512, f1 + 516}));

  // Values that do not fit the area, or no boot sector at all.
  EXPECT_FALSE(parse_boot_sector(fat32, off, off + 1000 * 512));  // the FATs reach past the area
  Bytes no_sig = fat32;
  no_sig[510] = 0;
  EXPECT_FALSE(parse_boot_sector(no_sig, off, off + 90000 * 512));
  Bytes odd_sector = fat32;
  odd_sector[11] = 0x00;
  odd_sector[12] = 0x03;  // 768 bytes per sector
  EXPECT_FALSE(parse_boot_sector(odd_sector, off, off + 90000 * 512));
  EXPECT_FALSE(parse_boot_sector(Bytes(512, 0), 0, 1 << 30));

  // NTFS: 4 KiB clusters, $MFT at cluster 4, $MFTMirr at cluster 2000,
  // 1 KiB records (-10), 40000 sectors.
  const Bytes ntfs = boot_sector({{11, 512}, {13, 8}, {40, 40000}, {48, 4}, {56, 2000}, {64, 0xF6}},
                                 {{11, 2}, {13, 1}, {40, 8}, {48, 8}, {56, 8}, {64, 1}}, "NTFS    ");
  auto n = parse_boot_sector(ntfs, 0, 40001 * 512);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, FsKind::ntfs);
  EXPECT_EQ(n->record, 1024);
  const auto ncopies = structure_copies(*n);
  for (const StructureCopy& c : std::vector<StructureCopy>{{16384, 16384 + 4096, 2000 * 4096},
                                                           {0, 512, 40000 * 512}})
    EXPECT_NE(std::find(ncopies.begin(), ncopies.end(), c), ncopies.end()) << c.start;

  // exFAT: 512-byte sectors, 8 per cluster, FAT at sector 128 of 64
  // sectors, heap at 256, 1000 clusters.
  const Bytes ex = boot_sector({{72, 8448}, {80, 128}, {84, 64}, {88, 256}, {92, 1000}, {96, 5}, {108, 9}, {109, 3},
                                {110, 1}},
                               {{72, 8}, {80, 4}, {84, 4}, {88, 4}, {92, 4}, {96, 4}, {108, 1}, {109, 1}, {110, 1}},
                               "EXFAT   ");
  auto e = parse_boot_sector(ex, 0, 8448 * 512);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, FsKind::exfat);
  const auto ecopies = structure_copies(*e);
  EXPECT_NE(std::find(ecopies.begin(), ecopies.end(), StructureCopy{0, 12 * 512, 12 * 512}), ecopies.end());
  // The allocation bitmap entry of the root folder.
  Bytes root(4096, 0);
  root[0] = 0x83;  // volume label
  root[32] = 0x81;
  root[32 + 20] = 2;     // first cluster
  root[32 + 24] = 125;   // 125 bytes = 1000 bits
  EXPECT_EQ(exfat_bitmap(*e, root), (Span{256 * 512, 256 * 512 + 125}));
  root[32 + 24] = 10;  // too short for 1000 clusters
  EXPECT_FALSE(exfat_bitmap(*e, root));

  // Any bytes: the layout stays inside the area it was given (or there is
  // none), whatever the fields say.
  std::uint32_t x = 12345;
  for (int round = 0; round < 20000; ++round) {
    const Bytes& base = round % 3 == 0 ? fat32 : round % 3 == 1 ? ntfs : ex;
    Bytes b = base;
    for (int k = 0; k < 1 + round % 6; ++k) {
      x = x * 1664525u + 1013904223u;
      b[(x >> 8) % 120] = static_cast<std::uint8_t>(x >> 24);
    }
    Bytes sb(1024);
    for (auto& c : sb) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<std::uint8_t>(x >> 24);
    }
    sb[56] = 0x53;
    sb[57] = 0xEF;
    const std::int64_t end = std::int64_t{1} << (20 + round % 20);
    for (auto geo : {parse_boot_sector(b, 4096, end), parse_ext_superblock(sb, 0, 1024, end)}) {
      if (!geo) continue;
      for (const auto& c : structure_copies(*geo)) {
        EXPECT_GE(c.start, 0);
        EXPECT_LE(c.end, end);
        EXPECT_LE(c.copy + (c.end - c.start), end);
      }
      (void)clusters_of_fat_bytes(*geo, geo->fat_start, geo->fat_start + 4096);
      (void)dentry_offset(*geo, std::int64_t{1} << 62);
      (void)cluster_at(*geo, end - 1);
    }
  }
}

#if PIXELFUND_HAVE_TSK

// ------------------------------------------------------------ fixtures

Bytes picture(int seed, std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(seed + 1);
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  b[0] = 0xFF;
  b[1] = 0xD8;
  return b;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// `fls -rdp` (or -rp with `all`) of an image: path ("/" + fls's path) ->
// metadata address, pictures only (.jpg) unless `any`.
std::map<std::string, std::int64_t> fls(const std::string& image, bool deleted_only = true, bool any = false) {
  std::string out;
  std::vector<std::string> argv = {find_program("fls"), deleted_only ? "-rdp" : "-rp", image};
  run_program(argv, &out);
  std::map<std::string, std::int64_t> got;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    const auto colon = line.rfind(':', tab);
    if (tab == std::string::npos || colon == std::string::npos) continue;
    const std::string path = "/" + line.substr(tab + 1);
    if (!any && (path.size() < 4 || lower(path.substr(path.size() - 4)) != ".jpg")) continue;
    std::size_t k = colon;
    while (k > 0 && line[k - 1] != ' ' && line[k - 1] != '*') --k;
    got[path] = std::atoll(line.substr(k, colon - k).c_str());
  }
  return got;
}

std::set<std::string> keys(const std::map<std::string, std::int64_t>& m) {
  std::set<std::string> s;
  for (const auto& [k, v] : m) s.insert(k);
  return s;
}

// The medium with `bad` zero-filled, written to `path`.
void write_zero_filled(const Bytes& bytes, const std::vector<Span>& bad, const std::string& path) {
  Bytes z = bytes;
  for (auto [s, e] : bad) std::fill(z.begin() + s, z.begin() + e, 0);
  testing::write_file(path, z);
}

struct Listing {
  std::map<std::string, FoundItem> items;
  FsScanReport report;
  std::set<std::string> deleted() const {
    std::set<std::string> s;
    for (const auto& [p, it] : items)
      if (it.deleted == true) s.insert(p);
    return s;
  }
};

Listing scan(const std::shared_ptr<MediumReader>& r, FsScanOptions o = {}) {
  Listing l;
  o.include_existing = true;
  o.include_overwritten = true;
  o.report = &l.report;
  fs_scan(r, true, true, 0, [&](FoundItem it) { l.items[it.path] = std::move(it); }, [] { return false; }, o);
  return l;
}

std::int64_t find_bytes(const Bytes& hay, const Bytes& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.begin() + 64);
  return it == hay.end() ? -1 : static_cast<std::int64_t>(it - hay.begin());
}

// A medium made by a tool: its bytes, its layout and the pictures on it.
struct Medium {
  TempDir dir;
  std::string image = dir.file("medium.img");
  std::shared_ptr<const Bytes> bytes;
  FsGeometry g;
  std::map<std::string, Bytes> pictures;  // path -> bytes (existing and deleted)

  bool load() {
    bytes = std::make_shared<const Bytes>(testing::read_file(image));
    const auto size = static_cast<std::int64_t>(bytes->size());
    auto geo = parse_boot_sector(ByteView(*bytes).subspan(0, 512), 0, size);
    if (!geo) geo = parse_ext_superblock(ByteView(*bytes).subspan(1024, 1024), 0, 1024, size);
    if (!geo) return false;
    g = *geo;
    return true;
  }
  std::int64_t at(const std::string& path) const { return find_bytes(*bytes, pictures.at(path)); }
  // The sector of a FAT or exFAT directory entry by its metadata address
  // (the library numbers entries from 3, 16 to a 512-byte sector of the
  // cluster heap on), or of an NTFS record (the first records of $MFT lie
  // together on a new volume).
  std::int64_t entry_sector(std::int64_t addr) const {
    if (g.kind == FsKind::ntfs) return g.mft + addr * g.record;
    return g.heap_start + (addr - 3) / (g.sector / 32) * g.sector;
  }
  // The sector of the first FAT that holds the entry of the cluster of
  // byte `at`.
  std::int64_t fat_sector_of(std::int64_t at) const {
    const auto c = cluster_at(g, at);
    return fat_bytes_of_clusters(g, *c, *c + 1).first / g.sector * g.sector;
  }
};

// A FAT32 card filled with mtools: 10 pictures in the root (5 deleted), 20 in
// /DCIM/100TEST (15 deleted), 6 existing ones in /KEEP. 512-byte clusters,
// so that the folders reach over several clusters chained through the FAT.
bool make_fat32(Medium& m) {
  for (const char* p : {"mkfs.fat", "mmd", "mcopy", "mdel", "fls"})
    if (find_program(p).empty()) return false;
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  std::string log;
  if (run_program({"mkfs.fat", "-F", "32", "-s", "1", "-S", "512", "-C", m.image, "40960"}, &log) != 0) return false;
  if (run_program({"mmd", "-i", m.image, "::/DCIM", "::/DCIM/100TEST", "::/KEEP"}, &log) != 0) return false;
  std::vector<std::string> gone;
  int seed = 0;
  auto add = [&](const std::string& path, std::size_t n, bool deleted) {
    m.pictures[path] = picture(++seed, n);
    const std::string from = m.dir.file("p" + std::to_string(seed));
    testing::write_file(from, m.pictures[path]);
    if (run_program({"mcopy", "-i", m.image, from, "::" + path}, &log) != 0) return false;
    if (deleted) gone.push_back("::" + path);
    return true;
  };
  for (int i = 0; i < 10; ++i)
    if (!add("/Urlaub am Meer " + std::to_string(i) + ".jpg", 6000 + 700 * static_cast<std::size_t>(i), i % 2 == 0))
      return false;
  for (int i = 0; i < 6; ++i)
    if (!add("/KEEP/Behalten " + std::to_string(i) + ".jpg", 70000 + 900 * static_cast<std::size_t>(i), false))
      return false;
  for (int i = 0; i < 20; ++i)
    if (!add("/DCIM/100TEST/Strand Bild " + std::to_string(i) + ".jpg", 5000 + 300 * static_cast<std::size_t>(i),
             i % 4 != 0))
      return false;
  std::vector<std::string> del = {"mdel", "-i", m.image};
  del.insert(del.end(), gone.begin(), gone.end());
  if (run_program(del, &log) != 0) return false;
  return m.load();
}

// Runs argv; true on exit status 0.
bool run(const std::vector<std::string>& argv) {
  std::string out;
  return run_program(argv, &out) == 0;
}

// Fills an image through a FUSE filesystem mounted by `mount_argv` (with
// the mount point last): folders, files, then the deleted ones removed.
// False where mounting is not allowed.
bool fill_mounted(Medium& m, std::vector<std::string> mount_argv, bool loop,
                  const std::vector<std::string>& dirs,
                  const std::vector<std::pair<std::string, std::size_t>>& files,
                  const std::vector<std::string>& remove) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) return false;
  std::string loopdev;
  if (loop) {
    std::string out;
    if (run_program({find_program("losetup"), "--find", "--show", m.image}, &out) != 0) return false;
    loopdev = out.substr(0, out.find('\n'));
    mount_argv.push_back(loopdev);
  } else {
    mount_argv.push_back(m.image);
  }
  const std::string mnt = m.dir.file("mnt");
  ::mkdir(mnt.c_str(), 0755);
  mount_argv.push_back(mnt);
  bool ok = run(mount_argv);
  if (ok) {
    for (const auto& d : dirs) ok = ok && ::mkdir((mnt + d).c_str(), 0755) == 0;
    int seed = 100;
    for (const auto& [path, n] : files) {
      m.pictures[path] = picture(++seed, n);
      std::ofstream f(mnt + path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(m.pictures[path].data()), static_cast<std::streamsize>(n));
      ok = ok && f.good();
    }
    ::sync();
    for (const auto& r : remove) ok = ok && run({find_program("rm"), "-rf", mnt + r});
    ::sync();
    ok = run({find_program("umount"), mnt}) && ok;
  }
  if (!loopdev.empty()) run({find_program("losetup"), "-d", loopdev});
  return ok && m.load();
}

bool make_exfat(Medium& m) {
  for (const char* p : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fls"})
    if (find_program(p).empty()) return false;
  {
    std::ofstream f(m.image, std::ios::binary);
    f.seekp(48 * 1048576 - 1);
    f.put('\0');
  }
  if (!run({find_program("mkfs.exfat"), "-c", "4096", m.image})) return false;
  std::vector<std::pair<std::string, std::size_t>> files;
  std::vector<std::string> gone;
  for (int i = 0; i < 6; ++i) {
    files.emplace_back("/Urlaub am Meer " + std::to_string(i) + ".jpg", 6000 + 700 * static_cast<std::size_t>(i));
    if (i < 4) gone.push_back(files.back().first);
  }
  for (int i = 0; i < 6; ++i)
    files.emplace_back("/KEEP/Behalten " + std::to_string(i) + ".jpg", 70000 + 900 * static_cast<std::size_t>(i));
  for (int i = 0; i < 40; ++i) {
    files.emplace_back("/DCIM/100TEST/Strand Bild " + std::to_string(i) + ".jpg",
                       5000 + 300 * static_cast<std::size_t>(i));
    if (i % 4 != 0) gone.push_back(files.back().first);
  }
  return fill_mounted(m, {find_program("mount.exfat-fuse")}, true, {"/DCIM", "/DCIM/100TEST", "/KEEP"}, files, gone);
}

// NTFS: /DCIM/OLD with 8 pictures, deleted as a whole; /KEEP with existing
// ones.
bool make_ntfs(Medium& m) {
  for (const char* p : {"mkntfs", "ntfs-3g", "fls"})
    if (find_program(p).empty()) return false;
  {
    std::ofstream f(m.image, std::ios::binary);
    f.seekp(24 * 1048576 - 1);
    f.put('\0');
  }
  if (!run({find_program("mkntfs"), "-F", "-Q", "-q", "-s", "512", "-c", "4096", m.image})) return false;
  std::vector<std::pair<std::string, std::size_t>> files;
  for (int i = 0; i < 8; ++i)
    files.emplace_back("/DCIM/OLD/IMG_000" + std::to_string(i) + ".JPG", 9000 + 1300 * static_cast<std::size_t>(i));
  for (int i = 0; i < 3; ++i) files.emplace_back("/KEEP/K" + std::to_string(i) + ".JPG", 20000);
  return fill_mounted(m, {find_program("ntfs-3g")}, false, {"/DCIM", "/DCIM/OLD", "/KEEP"}, files, {"/DCIM/OLD"});
}

// ext4 with 1 KiB blocks (its first backup superblock at 8 MiB + 1 KiB),
// filled with debugfs: /DCIM with 6 pictures (3 deleted), /KEEP with 2.
bool make_ext4(Medium& m) {
  for (const char* p : {"mkfs.ext4", "debugfs", "fls"})
    if (find_program(p).empty()) return false;
  {
    std::ofstream f(m.image, std::ios::binary);
    f.seekp(16 * 1048576 - 1);
    f.put('\0');
  }
  if (!run({find_program("mkfs.ext4"), "-q", "-F", "-b", "1024", m.image})) return false;
  std::string cmds = "mkdir DCIM\nmkdir KEEP\n";
  int seed = 200;
  auto add = [&](const std::string& path, std::size_t n) {
    m.pictures[path] = picture(++seed, n);
    const std::string from = m.dir.file("p" + std::to_string(seed));
    testing::write_file(from, m.pictures[path]);
    cmds += "write " + from + " " + path.substr(1) + "\n";
  };
  for (int i = 0; i < 6; ++i) add("/DCIM/IMG_" + std::to_string(i) + ".jpg", 20000 + 1000 * static_cast<std::size_t>(i));
  for (int i = 0; i < 2; ++i) add("/KEEP/K" + std::to_string(i) + ".jpg", 30000);
  for (int i = 0; i < 6; i += 2) cmds += "rm DCIM/IMG_" + std::to_string(i) + ".jpg\n";
  const std::string file = m.dir.file("cmds");
  {
    std::ofstream f(file);
    f << cmds;
  }
  if (!run({find_program("debugfs"), "-w", "-f", file, m.image})) return false;
  return m.load();
}

// One case: the sectors that fail, and what the scan and the map must show.
struct Case {
  std::string what;
  std::vector<Span> bad;
  // Deleted pictures the scan must list although `fls` on the zero-filled
  // copy does not (read from a copy of the structure).
  bool better_than_zero_filled = false;
  // Folders counted as not read completely.
  std::int64_t unreadable_folders = 0;
  // Existing pictures whose deleted state must be unknown, and the
  // pictures whose state must be what the filesystem says.
  std::vector<std::string> unknown;
  std::vector<std::string> decided;
  // Offset into the pictures of `unknown` that is looked at.
  std::int64_t unknown_at = 0;
};

// The pictures that fls lists, without those it finds only by reading every
// cluster of a FAT-family filesystem ($OrphanFiles), which the scan does
// only in the clusters whose FAT entries it could not read (`lost`): a
// picture listed there in a folder counts where that folder (its entry
// among `folders`, fls's listing with folders) was found in those
// clusters, as the scan enters it.
std::set<std::string> named(const std::map<std::string, std::int64_t>& in, const FsGeometry& g,
                            const std::vector<std::pair<std::int64_t, std::int64_t>>& lost = {},
                            const std::map<std::string, std::int64_t>& folders = {}) {
  std::set<std::string> out;
  auto searched = [&](std::int64_t addr) {
    const auto at = dentry_offset(g, addr);
    const auto c = at ? cluster_at(g, *at) : std::nullopt;
    return c && std::any_of(lost.begin(), lost.end(), [&](const auto& r) { return *c >= r.first && *c < r.second; });
  };
  for (const auto& [p, addr] : in) {
    if (g.fat_family() && p.rfind("/$OrphanFiles/", 0) == 0) {
      const auto sub = p.find('/', 14);
      if (sub != std::string::npos) {
        const auto folder = folders.find(p.substr(0, sub));
        if (folder == folders.end() || !searched(folder->second)) continue;
      } else if (!searched(addr)) {
        continue;
      }
    }
    out.insert(p);
  }
  return out;
}

// The clusters whose entries in the first FAT lie in `bad`.
std::vector<std::pair<std::int64_t, std::int64_t>> clusters_of_bad_fat(const FsGeometry& g,
                                                                       const std::vector<Span>& bad) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (auto [s, e] : bad)
    if (s < g.fat_start + g.fat_bytes)
      if (auto cl = clusters_of_fat_bytes(g, s, std::min(e, g.fat_start + g.fat_bytes))) out.push_back(*cl);
  return out;
}

void check_case(Medium& m, const Case& c) {
  SCOPED_TRACE(c.what);
  const std::string zf = m.dir.file("zero-filled.img");
  write_zero_filled(*m.bytes, c.bad, zf);
  // On FAT a sector of the first FAT is zero-filled where the second one
  // is bad there too (exFAT keeps one FAT).
  std::vector<Span> fat_lost;
  for (const Span& b : c.bad) {
    const bool copy_bad = m.g.kind == FsKind::exfat ||
                          std::any_of(c.bad.begin(), c.bad.end(), [&](const Span& o) {
                            return o.first <= b.first + m.g.fat_bytes && o.second >= b.second + m.g.fat_bytes;
                          });
    if (copy_bad) fat_lost.push_back(b);
  }
  const auto zf_listed = fls(zf);
  const std::set<std::string> want = named(zf_listed, m.g, clusters_of_bad_fat(m.g, fat_lost), fls(zf, true, true));
  const std::set<std::string> intact = named(fls(m.image), m.g);
  auto dev = std::make_shared<FakeDevice>(m.bytes);
  for (auto [s, e] : c.bad) dev->fail_range(s, e);
  Listing l;
  ASSERT_NO_THROW(l = scan(dev));
  const std::set<std::string> got = l.deleted();
  // fls calls a picture deleted whose folder's cluster is free in a FAT
  // that it got as zeros; the scan lists an existing picture as existing.
  const std::set<std::string> live = keys(fls(m.image, false));
  // (On exFAT fls also puts them in other folders: an existing picture's
  // name counts wherever fls puts it.)
  std::set<std::string> existing_names;
  for (const auto& p : live)
    if (!intact.count(p)) existing_names.insert(p.substr(p.rfind('/') + 1));
  // (Where fls finds an entry by reading the clusters, it gives it by the
  // address of the existing picture's entry.)
  std::set<std::int64_t> existing_addrs;
  for (const auto& [p, addr] : fls(m.image, false))
    if (!intact.count(p)) existing_addrs.insert(addr);
  std::set<std::string> honest;
  for (const auto& p : want)
    if (!existing_names.count(p.substr(p.rfind('/') + 1)) &&
        !(m.g.fat_family() && existing_addrs.count(zf_listed.at(p))))
      honest.insert(p);
  // Every deleted picture whose entry is readable, as fls lists them on the
  // zero-filled copy (a structure read from its copy can only add to that).
  // (Where the copy was read, the zero-filled copy is no measure: fls may
  // find nothing there, or garbage.)
  if (!c.better_than_zero_filled) {
    for (const auto& p : honest) EXPECT_TRUE(got.count(p)) << "missing " << p;
  }
  for (const auto& p : got) EXPECT_TRUE(!live.count(p) || intact.count(p)) << "existing, listed deleted: " << p;
  if (c.better_than_zero_filled) {
    // Every bad sector was read from its copy: nothing is lost, and the
    // deleted state is known everywhere.
    EXPECT_EQ(got, intact);
    EXPECT_EQ(l.report.zero_filled_ranges, 0);
    EXPECT_GT(l.report.bytes_from_copies, 0);
  } else {
    EXPECT_EQ(got, honest);
  }
  EXPECT_EQ(l.report.unreadable_folders, c.unreadable_folders);
  EXPECT_LE(dev->most_asks(), 2);

  // The deleted state of the deep scan: unknown where the allocation could
  // not be read, never "deleted" for an existing picture.
  auto mdev = std::make_shared<FakeDevice>(m.bytes);
  for (auto [s, e] : c.bad) mdev->fail_range(s, e);
  const auto map = build_allocation_map(mdev, [] { return false; });
  ASSERT_TRUE(map);
  for (const auto& p : c.unknown) EXPECT_EQ(map->is_deleted(m.at(p) + c.unknown_at), std::nullopt) << p;
  for (const auto& p : c.decided) {
    const bool deleted = !live.count(p) || intact.count(p);
    EXPECT_EQ(map->is_deleted(m.at(p)), deleted) << p;
  }
  for (const auto& [p, pic] : m.pictures) {
    if (!live.count(p) || intact.count(p)) continue;
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(pic.size()); at += 4096)
      EXPECT_NE(map->is_deleted(m.at(p) + at), true) << "existing " << p << " +" << at;
  }
  if (c.better_than_zero_filled) {
    EXPECT_TRUE(map->unknown.empty());
    EXPECT_EQ(_method_description(&*map, false), "über die Belegung des Dateisystems");
  }
  if (!c.unknown.empty()) {
    const auto note = _method_description(&*map, false);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->rfind("teilweise", 0), 0u) << *note;
  }
}

TEST(FailingStructures, Fat32CardWithBadRootFolderAndFatSectors) {
  Medium m;
  if (!make_fat32(m)) GTEST_SKIP() << "mkfs.fat, mtools or fls missing";
  ASSERT_EQ(m.g.kind, FsKind::fat32);
  const auto all = fls(m.image, false);
  auto sector_of = [&](const std::string& path) { return m.entry_sector(all.at(path)); };
  // The root's second sector (its first holds /DCIM and /KEEP).
  const std::int64_t root_bad = sector_of("/Urlaub am Meer 6.jpg");
  ASSERT_NE(root_bad, sector_of("/Urlaub am Meer 0.jpg"));
  const std::int64_t folder_bad = sector_of("/DCIM/100TEST/Strand Bild 9.jpg");
  // The FAT sector of an existing picture's chain, in the first FAT and in
  // both.
  const std::string keep = "/KEEP/Behalten 3.jpg";
  const std::int64_t fat1 = m.fat_sector_of(m.at(keep) + 20000);
  const std::int64_t fat2 = fat1 + m.g.fat_bytes;
  // The first FAT sector: the entries of the folders' first clusters.
  const std::int64_t dirs1 = m.g.fat_start, dirs2 = dirs1 + m.g.fat_bytes;
  const std::vector<Case> cases = {
      {"a bad root folder sector", {{root_bad, root_bad + 512}}, false, 1, {}, {"/Urlaub am Meer 0.jpg", keep}},
      {"a bad folder sector", {{folder_bad, folder_bad + 512}}, false, 1, {}, {"/KEEP/Behalten 0.jpg"}},
      {"a bad sector of the first FAT, read from the second", {{fat1, fat1 + 512}}, true, 0, {}, {keep}},
      {"a bad boot sector, read from its backup", {{0, 512}}, true, 0, {}, {keep}},
      {"the same FAT sector bad in both FATs", {{fat1, fat1 + 512}, {fat2, fat2 + 512}}, false, 0, {keep},
       {"/Urlaub am Meer 0.jpg"}, 20000},
      {"the FAT sector of the folders' clusters bad in both FATs", {{dirs1, dirs1 + 512}, {dirs2, dirs2 + 512}},
       false, -1, {}, {}},
      {"all of it at once", {{root_bad, root_bad + 512}, {folder_bad, folder_bad + 512}, {fat1, fat1 + 512},
                              {fat2, fat2 + 512}}, false, 2, {keep}, {}, 20000},
  };
  // Each bad sector lies where it is meant to: fls on the zero-filled copy
  // loses pictures there.
  {
    const std::string zf = m.dir.file("check.img");
    write_zero_filled(*m.bytes, {{root_bad, root_bad + 512}}, zf);
    EXPECT_LT(fls(zf).size(), fls(m.image).size());
    write_zero_filled(*m.bytes, {{folder_bad, folder_bad + 512}}, zf);
    EXPECT_LT(fls(zf).size(), fls(m.image).size());
  }
  for (auto c : cases) {
    // The end of every folder's chain is unknown where its FAT sector is.
    if (c.unreadable_folders < 0) c.unreadable_folders = 4;
    check_case(m, c);
  }

  // A find whose chain went over the zero-filled FAT sector, and the finds
  // of a folder not read completely, say that their runs may be short; the
  // others do not.
  auto dev = std::make_shared<FakeDevice>(m.bytes);
  for (auto [s, e] : std::vector<Span>{{fat1, fat1 + 512}, {fat2, fat2 + 512}, {folder_bad, folder_bad + 512}})
    dev->fail_range(s, e);
  const Listing l = scan(dev);
  ASSERT_TRUE(l.items.count(keep));
  EXPECT_TRUE(l.items.at(keep).structure_unreadable);
  ASSERT_TRUE(l.items.count("/DCIM/100TEST/Strand Bild 1.jpg"));
  EXPECT_TRUE(l.items.at("/DCIM/100TEST/Strand Bild 1.jpg").structure_unreadable);
  ASSERT_TRUE(l.items.count("/KEEP/Behalten 0.jpg"));
  EXPECT_FALSE(l.items.at("/KEEP/Behalten 0.jpg").structure_unreadable);
  ASSERT_TRUE(l.items.count("/Urlaub am Meer 0.jpg"));
  EXPECT_FALSE(l.items.at("/Urlaub am Meer 0.jpg").structure_unreadable);
}

TEST(FailingStructures, ExfatCardWithBadRootFolderFatAndBitmapSectors) {
  Medium m;
  if (!make_exfat(m)) GTEST_SKIP() << "mkfs.exfat, exfat-fuse, loop devices or FUSE not available";
  ASSERT_EQ(m.g.kind, FsKind::exfat);
  const auto all = fls(m.image, false);
  auto sector_of = [&](const std::string& path) { return m.entry_sector(all.at(path)); };
  const std::int64_t root_bad = sector_of("/Urlaub am Meer 2.jpg");
  const std::int64_t folder_bad = sector_of("/DCIM/100TEST/Strand Bild 21.jpg");
  // The folder of 40 pictures reaches over two clusters, chained through
  // the FAT: the FAT sector of its chain, and the bitmap sector of an
  // existing picture.
  const std::int64_t fat_bad = m.fat_sector_of(folder_bad);
  const std::string keep = "/KEEP/Behalten 3.jpg";
  Bytes root(static_cast<std::size_t>(m.g.cluster));
  const auto rc = cluster_bytes(m.g, m.g.root_cluster, m.g.root_cluster + 1);
  std::copy(m.bytes->begin() + rc.first, m.bytes->begin() + rc.second, root.begin());
  const auto bitmap = exfat_bitmap(m.g, root);
  ASSERT_TRUE(bitmap);
  const std::int64_t keep_bit = (*cluster_at(m.g, m.at(keep)) - 2) / 8;
  const std::int64_t bitmap_bad = (bitmap->first + keep_bit) / 512 * 512;
  const std::vector<Case> cases = {
      {"a bad root folder sector", {{root_bad, root_bad + 512}}, false, 1, {}, {"/Urlaub am Meer 0.jpg", keep}},
      {"a bad folder sector", {{folder_bad, folder_bad + 512}}, false, 1, {}, {"/KEEP/Behalten 0.jpg"}},
      {"a bad FAT sector", {{fat_bad, fat_bad + 512}}, false, -1, {}, {}},
      {"a bad bitmap sector", {{bitmap_bad, bitmap_bad + 512}}, false, 0, {keep}, {}},
      {"a bad boot sector, read from the backup boot region", {{0, 512}}, true, 0, {}, {keep}},
  };
  for (auto c : cases) {
    if (c.unreadable_folders < 0) {
      // The folder's chain is cut where its FAT sector is: its second
      // cluster is lost. The root, /DCIM and /KEEP have their FAT entries
      // in the same sector: the end of their chains is unknown as well.
      c.unreadable_folders = 3;
    }
    check_case(m, c);
  }
}

TEST(FailingStructures, NtfsMediumWithABadMftRecordOfADeletedFolder) {
  Medium m;
  if (!make_ntfs(m)) GTEST_SKIP() << "mkntfs, ntfs-3g or FUSE not available";
  ASSERT_EQ(m.g.kind, FsKind::ntfs);
  const auto before = fls(m.image);
  // The deleted folder's record: fls lists it with its pictures below it.
  std::int64_t folder = -1;
  {
    std::string out;
    run_program({find_program("fls"), "-rdp", m.image}, &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (line.size() > 9 && line.substr(line.size() - 9) == "\tDCIM/OLD") folder = std::atoll(line.c_str() + 6);
  }
  ASSERT_GT(folder, 0);
  EXPECT_EQ(before.size(), 8u);
  const std::int64_t rec = m.entry_sector(folder) + 512;  // the record's second sector
  const std::vector<Case> cases = {
      {"a bad sector in the deleted folder's MFT record", {{rec, rec + 512}}, false, 0, {}, {"/KEEP/K1.JPG"}},
  };
  for (const auto& c : cases) check_case(m, c);
  // All 8 pictures are listed, as The Sleuth Kit's orphans.
  auto dev = std::make_shared<FakeDevice>(m.bytes);
  dev->fail_range(rec, rec + 512);
  EXPECT_EQ(scan(dev).deleted().size(), 8u);
}

TEST(FailingStructures, Ext4MediumWithBadSuperblockAndGroupDescriptors) {
  Medium m;
  if (!make_ext4(m)) GTEST_SKIP() << "mkfs.ext4, debugfs or fls missing";
  ASSERT_EQ(m.g.kind, FsKind::ext);
  ASSERT_EQ(m.g.superblock_backup, 8193 * 1024);
  EXPECT_EQ(fls(m.image).size(), 3u);
  const std::vector<Case> cases = {
      {"a bad superblock sector, read from its backup", {{1024, 1536}}, true, 0, {}, {"/KEEP/K1.jpg"}},
      {"a bad group descriptor sector, read from its backup", {{2048, 2560}}, true, 0, {}, {"/KEEP/K1.jpg"}},
  };
  for (const auto& c : cases) check_case(m, c);
}

// A FAT32 card of 256 MiB with 512-byte clusters, filled with mtools:
// /DCIM/100TEST with 48 pictures, 36 of them deleted, and a deleted
// sub-folder of 3 pictures among them. Its folder's clusters
// lie between those of its pictures, chained through the FAT, so that the
// entries of one FAT sector chain only part of it.
bool make_fat32_card(Medium& m) {
  for (const char* p : {"mkfs.fat", "mmd", "mcopy", "mdel", "mdeltree", "fls"})
    if (find_program(p).empty()) return false;
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  std::string log;
  if (run_program({"mkfs.fat", "-F", "32", "-s", "1", "-S", "512", "-C", m.image, "262144"}, &log) != 0) return false;
  if (run_program({"mmd", "-i", m.image, "::/DCIM", "::/DCIM/100TEST"}, &log) != 0) return false;
  std::vector<std::string> del = {"mdel", "-i", m.image};
  for (int i = 0; i < 48; ++i) {
    const std::string path = "/DCIM/100TEST/Strand Bild " + std::to_string(i) + ".jpg";
    m.pictures[path] = picture(300 + i, 3000 + 100 * static_cast<std::size_t>(i));
    const std::string from = m.dir.file("p" + std::to_string(i));
    testing::write_file(from, m.pictures[path]);
    if (run_program({"mcopy", "-i", m.image, from, "::" + path}, &log) != 0) return false;
    if (i % 4 != 0) del.push_back("::" + path);
    if (i == 30) {
      // A sub-folder, deleted as a whole, whose entry lies among the later
      // ones (fls then names it by its entry, whose first byte the delete
      // overwrote).
      if (run_program({"mmd", "-i", m.image, "::/DCIM/100TEST/ALT"}, &log) != 0) return false;
      for (int k = 0; k < 3; ++k) {
        const std::string alt = "/DCIM/100TEST/_LT/Alt " + std::to_string(k) + ".jpg";
        m.pictures[alt] = picture(400 + k, 4000 + 500 * static_cast<std::size_t>(k));
        const std::string f = m.dir.file("a" + std::to_string(k));
        testing::write_file(f, m.pictures[alt]);
        if (run_program({"mcopy", "-i", m.image, f, "::/DCIM/100TEST/ALT/Alt " + std::to_string(k) + ".jpg"}, &log) != 0)
          return false;
      }
    }
  }
  if (run_program(del, &log) != 0) return false;
  if (run_program({"mdeltree", "-i", m.image, "::/DCIM/100TEST/ALT"}, &log) != 0) return false;
  return m.load();
}

// The pictures that `listed` (fls of a zero-filled copy of `m`) has right
// under $OrphanFiles and that are deleted on the intact medium.
std::size_t deleted_orphans(Medium& m, const std::map<std::string, std::int64_t>& listed) {
  std::set<std::int64_t> deleted;
  for (const auto& [p, addr] : fls(m.image)) deleted.insert(addr);
  std::size_t n = 0;
  for (const auto& [p, addr] : listed)
    if (p.rfind("/$OrphanFiles/", 0) == 0 && p.find('/', 14) == std::string::npos && deleted.count(addr)) ++n;
  return n;
}

// The pictures the scan lists under $OrphanFiles on `m` with `bad` failing,
// where `fat_lost` of the first FAT reached the library as zeros: each is
// listed once, as found in a folder not read completely, with the picture's
// bytes as its content (runs mapped as for every find); a deleted one as
// deleted, at its size, and partial exactly where the FAT entries of its
// own clusters were lost, as a picture listed in its folder is. Gives the
// number of deleted ones.
std::size_t check_lost_finds(Medium& m, const std::vector<Span>& bad, const std::vector<Span>& fat_lost) {
  std::map<std::int64_t, std::string> by_addr;
  for (const auto& [p, addr] : fls(m.image, false)) by_addr[addr] = p;
  const auto intact = fls(m.image);
  auto dev = std::make_shared<FakeDevice>(m.bytes);
  for (auto [s, e] : bad) dev->fail_range(s, e);
  std::vector<FoundItem> all;
  FsScanOptions o;
  o.include_existing = true;
  o.include_overwritten = true;
  fs_scan(dev, true, true, 0, [&](FoundItem it) { all.push_back(std::move(it)); }, [] { return false; }, o);
  std::set<std::uint64_t> addrs;
  std::size_t lost = 0;
  for (const FoundItem& it : all) {
    EXPECT_TRUE(addrs.insert(it.content().addr).second) << "listed twice: " << it.path;
    if (it.path.rfind("/$OrphanFiles/", 0) != 0) continue;
    SCOPED_TRACE(it.path);
    EXPECT_TRUE(it.structure_unreadable);
    const auto original = by_addr.find(static_cast<std::int64_t>(it.content().addr));
    EXPECT_NE(original, by_addr.end());
    if (original == by_addr.end()) continue;
    const Bytes& pic = m.pictures.at(original->second);
    ReadBuffer buf;
    const SalvagedView v = read_find(it, 0, it.size, buf, {});
    EXPECT_TRUE(v.bad.empty());
    EXPECT_TRUE(v.data.size() <= pic.size() && std::equal(v.data.begin(), v.data.end(), pic.begin()));
    if (!intact.count(original->second)) {
      // An existing picture of the cut folder (its entry is in use): not
      // deleted, and its chain through the lost FAT sector may be short.
      EXPECT_EQ(it.deleted, false);
      continue;
    }
    ++lost;
    EXPECT_EQ(it.deleted, true);
    EXPECT_EQ(it.size, static_cast<std::int64_t>(pic.size()));
    const std::int64_t at = m.at(original->second);
    const auto own = fat_bytes_of_clusters(m.g, *cluster_at(m.g, at),
                                           *cluster_at(m.g, at + static_cast<std::int64_t>(pic.size()) - 1) + 1);
    const bool chain_lost = std::any_of(fat_lost.begin(), fat_lost.end(),
                                        [&](const Span& f) { return f.first < own.second && own.first < f.second; });
    EXPECT_EQ(it.status, chain_lost ? FindStatus::partial : FindStatus::fs_good);
  }
  return lost;
}

TEST(FailingStructures, PicturesBehindAZeroFilledFatSectorOfTheirFolderAreFound) {
  Medium m;
  if (!make_fat32_card(m)) GTEST_SKIP() << "mkfs.fat, mtools or fls missing";
  ASSERT_EQ(m.g.kind, FsKind::fat32);
  const auto all = fls(m.image, false);
  // The folder's clusters in the order of its entries; the FAT sector, in
  // both FATs, of the one that holds the deleted sub-folder's entry, which
  // also holds the FAT entry of the cluster before: the chain ends before
  // it, and the sub-folder is found among the lost entries.
  std::vector<std::int64_t> chain;
  for (int i = 0; i < 48; ++i) {
    const auto c = *cluster_at(m.g, m.entry_sector(all.at("/DCIM/100TEST/Strand Bild " + std::to_string(i) + ".jpg")));
    if (chain.empty() || chain.back() != c) chain.push_back(c);
  }
  const auto folders = fls(m.image, true, true);
  ASSERT_TRUE(folders.count("/DCIM/100TEST/_LT"));
  const std::int64_t alt = *cluster_at(m.g, m.entry_sector(folders.at("/DCIM/100TEST/_LT")));
  const auto k = std::find(chain.begin(), chain.end(), alt);
  ASSERT_TRUE(k != chain.end() && k != chain.begin());
  const std::int64_t fat1 = m.fat_sector_of(cluster_bytes(m.g, alt, alt + 1).first);
  ASSERT_EQ(m.fat_sector_of(cluster_bytes(m.g, *(k - 1), *(k - 1) + 1).first), fat1);
  const std::int64_t fat2 = fat1 + m.g.fat_bytes;
  const std::vector<Span> bad = {{fat1, fat1 + 512}, {fat2, fat2 + 512}};
  // fls on the zero-filled copy lists pictures of the folder's later
  // clusters under $OrphanFiles, and fewer in the folder.
  const std::string zf = m.dir.file("zero-filled.img");
  write_zero_filled(*m.bytes, bad, zf);
  const auto zf_listed = fls(zf);
  const std::size_t orphans = deleted_orphans(m, zf_listed);
  ASSERT_GE(orphans, 6u);
  ASSERT_LT(named(zf_listed, m.g).size() + 6, fls(m.image).size());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(zf_listed.count("/$OrphanFiles/_LT/Alt " + std::to_string(i) + ".jpg"));

  // Exactly the deleted pictures fls lists there, the folder's own, those
  // found in the clusters of that FAT sector, and those of the sub-folder
  // found there, under its name, with their long names.
  std::set<std::string> inner_listed;
  for (const auto& [p, addr] : zf_listed)
    if (p.rfind("/$OrphanFiles/", 0) == 0 && p.find('/', 14) != std::string::npos) inner_listed.insert(p);
  ASSERT_EQ(inner_listed.size(), 3u);
  check_case(m, {"a folder's FAT sector bad in both FATs", bad, false, 1, {}, {}});
  EXPECT_EQ(check_lost_finds(m, bad, {{fat1, fat1 + 512}}), orphans + inner_listed.size());

  // The cost: the clusters of one FAT sector and of the sub-folder found
  // there, and the folders once more (the library's folder open would
  // read the whole card to find the sub-folder's parent); a card whose
  // FAT reads fine is read as before, with no search.
  auto healthy = std::make_shared<FakeDevice>(m.bytes);
  const Listing h = scan(healthy);
  EXPECT_EQ(h.report.lost_clusters_searched, 0);
  auto dev = std::make_shared<FakeDevice>(m.bytes);
  for (auto [s, e] : bad) dev->fail_range(s, e);
  const Listing l = scan(dev);
  std::set<std::string> inner_found;
  for (const auto& [p, it] : l.items)
    if (p.rfind("/$OrphanFiles/", 0) == 0 && p.find('/', 14) != std::string::npos) inner_found.insert(p);
  EXPECT_EQ(inner_found, inner_listed);
  const auto sub = l.report.lost_clusters_searched - 128;
  EXPECT_GE(sub, 1);
  EXPECT_LE(sub, 8);
  EXPECT_EQ(l.report.lost_clusters_left, 0);
  EXPECT_LT(dev->bytes_asked() - healthy->bytes_asked(), (1 << 20) + sub * m.g.cluster);

  // 40 FAT sectors in a row bad in both FATs: the library gets those it
  // reads as zeros (the FAT of the card's clusters in use, each sector
  // chaining 128 clusters). The search reads at most its bound of clusters
  // and counts the rest as left out, and the scan still lists what its
  // folders give.
  const std::int64_t from = m.g.fat_start + 512, to = from + 40 * 512;
  auto wide = [&] {
    auto d = std::make_shared<FakeDevice>(m.bytes);
    d->fail_range(from, to);
    d->fail_range(from + m.g.fat_bytes, to + m.g.fat_bytes);
    return d;
  };
  auto whole = wide();
  const Listing w = scan(whole);
  const std::int64_t chained = w.report.lost_clusters_searched + w.report.lost_clusters_left;
  EXPECT_GT(chained, 1024);
  EXPECT_LE(chained, 40 * 128);
  EXPECT_EQ(chained % 128, 0);
  EXPECT_LE(w.report.lost_clusters_searched, 4096);
  EXPECT_LT(whole->bytes_asked() - healthy->bytes_asked(), 4096 * 512 + (1 << 20));
  EXPECT_FALSE(w.items.empty());
  FsScanOptions bounded;
  bounded.lost_max_clusters = 1024;
  auto cut = wide();
  const Listing c = scan(cut, bounded);
  EXPECT_EQ(c.report.lost_clusters_searched, 1024);
  EXPECT_EQ(c.report.lost_clusters_left, chained - 1024);
  EXPECT_LT(cut->bytes_asked() - healthy->bytes_asked(), 1024 * 512 + (1 << 20));
  EXPECT_FALSE(c.items.empty());
}

// A folder found behind a FAT sector bad in both FATs whose entries are
// hostile: long names that would be paths of their own or are not UTF-16,
// a first cluster that points back into the clusters searched, a FAT chain
// that loops. The scan ends, lists no entry twice, reads a bounded number
// of bytes, and every path stays under $OrphanFiles with no ".." and no
// empty component.
TEST(FailingStructures, AHostileFolderBehindAZeroFilledFatSectorStaysInItsBounds) {
  Medium m;
  if (!make_fat32_card(m)) GTEST_SKIP() << "mkfs.fat, mtools or fls missing";
  ASSERT_EQ(m.g.kind, FsKind::fat32);
  const auto all = fls(m.image, false);
  const auto folders = fls(m.image, true, true);
  ASSERT_TRUE(folders.count("/DCIM/100TEST/_LT"));
  const std::int64_t folder_entry = *dentry_offset(m.g, folders.at("/DCIM/100TEST/_LT"));
  const std::int64_t alt = *cluster_at(m.g, folder_entry);
  const std::int64_t fat1 = m.fat_sector_of(cluster_bytes(m.g, alt, alt + 1).first);
  const std::vector<Span> bad = {{fat1, fat1 + 512}, {fat1 + m.g.fat_bytes, fat1 + m.g.fat_bytes + 512}};
  const Bytes& intact = *m.bytes;
  auto put16 = [](Bytes& b, std::int64_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const std::int64_t sub = (static_cast<std::int64_t>(intact[folder_entry + 20] | (intact[folder_entry + 21] << 8)) << 16) |
                           (intact[folder_entry + 26] | (intact[folder_entry + 27] << 8));
  ASSERT_GE(sub, 2);
  // The one long-name entry before the short entry of "Alt k.jpg": its 13
  // units replaced by `units`, NUL-ended and padded as mtools writes them.
  auto rename = [&](Bytes& b, int k, std::vector<std::uint16_t> units) {
    const std::int64_t lfn = *dentry_offset(m.g, all.at("/DCIM/100TEST/_LT/Alt " + std::to_string(k) + ".jpg")) - 32;
    ASSERT_EQ(b[lfn + 11], 0x0F);
    static constexpr int OFFS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    if (units.size() < 13) units.push_back(0);
    while (units.size() < 13) units.push_back(0xFFFF);
    for (int i = 0; i < 13; ++i) put16(b, lfn + OFFS[i], units[i]);
  };
  // Entry `slot` of cluster `c` made a folder entry named `name` whose
  // first cluster is `first`, or a copy of the short entry of "Alt 0.jpg".
  const std::int64_t alt0 = *dentry_offset(m.g, all.at("/DCIM/100TEST/_LT/Alt 0.jpg"));
  auto entry_at = [&](std::int64_t c, int slot) { return cluster_bytes(m.g, c, c + 1).first + 32 * slot; };
  auto add_folder = [&](Bytes& b, std::int64_t at, const std::string& name, std::int64_t first) {
    std::fill(b.begin() + at, b.begin() + at + 32, std::uint8_t{0});
    for (int i = 0; i < 11; ++i) b[at + i] = static_cast<std::uint8_t>(i < static_cast<int>(name.size()) ? name[i] : ' ');
    b[at + 11] = 0x10;
    put16(b, at + 20, static_cast<std::uint16_t>(first >> 16));
    put16(b, at + 26, static_cast<std::uint16_t>(first));
  };
  auto add_picture = [&](Bytes& b, std::int64_t at) { std::copy(intact.begin() + alt0, intact.begin() + alt0 + 32, b.begin() + at); };
  // Free clusters near the card's end, never written.
  auto free_cluster = [&](int i) { return m.g.clusters - 40 + i; };
  auto text = [](std::string_view t) { return std::vector<std::uint16_t>(t.begin(), t.end()); };
  auto set_fat = [&](Bytes& b, std::int64_t c, std::uint32_t v) {
    for (std::int64_t f = 0; f < m.g.fat_count; ++f) {
      const std::int64_t at = m.g.fat_start + f * m.g.fat_bytes + c * 4;
      for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  };
  struct Hostile {
    const char* what;
    std::function<void(Bytes&)> patch;
    std::size_t in_folder;  // pictures listed under the found folder (at most, where `exact` is false)
    bool exact = true;
    std::size_t deeper = 0;  // pictures listed in folders found in it
  };
  const std::vector<Hostile> cases = {
      {"long names that are paths or not UTF-16",
       [&](Bytes& b) {
         rename(b, 0, text("../../A.jpg"));
         rename(b, 1, text("a/b.jpg"));
         auto bad_units = text("Alt 2.jpg");
         bad_units[1] = 0xD800;  // a high surrogate with no low one after it
         rename(b, 2, bad_units);
       },
       3},
      {"a long name of 7 parts of \"../\" before a copy of a picture's entry",
       [&](Bytes& b) {
         for (int k = 0; k < 7; ++k) {
           const std::int64_t at = entry_at(sub, 8 + k);
           std::fill(b.begin() + at, b.begin() + at + 32, std::uint8_t{0});
           b[at] = static_cast<std::uint8_t>((7 - k) | (k == 0 ? 0x40 : 0));
           b[at + 11] = 0x0F;
           b[at + 13] = 0x5A;
           static constexpr int OFFS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
           for (int i = 0; i < 13; ++i) put16(b, at + OFFS[i], static_cast<std::uint16_t>("../"[i % 3]));
         }
         add_picture(b, entry_at(sub, 15));
       },
       4},
      {"a long name that is ..", [&](Bytes& b) { rename(b, 0, text("..")); }, 3},
      {"the folder's first cluster is the one its entry lies in",
       [&](Bytes& b) {
         put16(b, folder_entry + 20, static_cast<std::uint16_t>(alt >> 16));
         put16(b, folder_entry + 26, static_cast<std::uint16_t>(alt));
       },
       0},
      {"a folder in it whose first cluster is the found folder's",
       [&](Bytes& b) { add_folder(b, entry_at(sub, 8), "LOOP", sub); }, 3},
      {"folders nested 12 deep, a picture in the 3rd and in the 12th",
       [&](Bytes& b) {
         add_folder(b, entry_at(sub, 8), "D1", free_cluster(1));
         for (int d = 1; d < 12; ++d) add_folder(b, entry_at(free_cluster(d), 0), "D" + std::to_string(d + 1), free_cluster(d + 1));
         add_picture(b, entry_at(free_cluster(3), 1));
         add_picture(b, entry_at(free_cluster(12), 0));
       },
       3, true, 1},
      {"the folder's FAT chain loops on its first cluster", [&](Bytes& b) { set_fat(b, sub, static_cast<std::uint32_t>(sub)); }, 3, false},
  };
  auto healthy = std::make_shared<FakeDevice>(m.bytes);
  const Listing h = scan(healthy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = std::make_shared<Bytes>(intact);
    c.patch(*bytes);
    auto dev = std::make_shared<FakeDevice>(bytes);
    for (auto [s, e] : bad) dev->fail_range(s, e);
    std::vector<std::string> paths;
    FsScanReport report;
    FsScanOptions o;
    o.include_existing = true;
    o.include_overwritten = true;
    o.report = &report;
    fs_scan(dev, true, true, 0, [&](FoundItem it) { paths.push_back(it.path); }, [] { return false; }, o);
    std::set<std::string> unique(paths.begin(), paths.end());
    EXPECT_EQ(unique.size(), paths.size());
    std::size_t in_folder = 0, deeper = 0;
    for (const auto& p : paths) {
      ASSERT_EQ(p[0], '/') << p;
      for (std::size_t at = 1, next; at <= p.size(); at = next + 1) {
        next = std::min(p.find('/', at), p.size());
        const std::string part = p.substr(at, next - at);
        EXPECT_FALSE(part.empty() || part == "." || part == "..") << p;
      }
      if (p.rfind("/$OrphanFiles/_LT/", 0) == 0) {
        ++(std::count(p.begin(), p.end(), '/') == 3 ? in_folder : deeper);
        EXPECT_LE(std::count(p.begin(), p.end(), '/'), 9) << p;
      }
    }
    if (c.exact)
      EXPECT_EQ(in_folder, c.in_folder);
    else
      EXPECT_LE(in_folder, c.in_folder);
    EXPECT_EQ(deeper, c.deeper);
    EXPECT_LE(report.lost_clusters_searched, 128 + 16);
    EXPECT_LT(dev->bytes_asked() - healthy->bytes_asked(), (1 << 20) + 16 * m.g.cluster);
  }
}

TEST(FailingStructures, ExfatPicturesBehindAZeroFilledFatSectorOfTheirFolderAreFound) {
  Medium m;
  if (!make_exfat(m)) GTEST_SKIP() << "mkfs.exfat, exfat-fuse, loop devices or FUSE not available";
  const auto all = fls(m.image, false);
  const std::int64_t fat_bad = m.fat_sector_of(m.entry_sector(all.at("/DCIM/100TEST/Strand Bild 21.jpg")));
  const std::vector<Span> bad = {{fat_bad, fat_bad + 512}};
  const std::string zf = m.dir.file("zero-filled.img");
  write_zero_filled(*m.bytes, bad, zf);
  const auto zf_listed = fls(zf);
  const std::size_t orphans = deleted_orphans(m, zf_listed);
  ASSERT_GE(orphans, 3u);
  EXPECT_EQ(check_lost_finds(m, bad, bad), orphans);
  auto healthy = std::make_shared<FakeDevice>(m.bytes);
  EXPECT_EQ(scan(healthy).report.lost_clusters_searched, 0);
  auto dev = std::make_shared<FakeDevice>(m.bytes);
  dev->fail_range(fat_bad, fat_bad + 512);
  const Listing l = scan(dev);
  EXPECT_GT(l.report.lost_clusters_searched, 0);
  EXPECT_LE(l.report.lost_clusters_searched, 128);
  EXPECT_LT(dev->bytes_asked() - healthy->bytes_asked(), 1 << 20);
}

#endif

}  // namespace
}  // namespace pixelfund
