/*
 * Turns the raw bytes of a boot sector or ext superblock into an FsGeometry and answers layout
 * questions from it with plain arithmetic. parse_boot_sector picks one of three parsers by the
 * name at byte 3, while parse_ext_superblock is called on its own; both return none once a value
 * contradicts another or leaves the area. The remaining functions rely on those checks and take a
 * parsed geometry: structure_copies pairs duplicated structures, and the cluster functions convert
 * between table bytes, cluster numbers and medium bytes. AllocationTables joins these conversions
 * for FAT and exFAT, and is the one part here that reads the medium.
 */
#include "fsscan/fs_geometry.h"

#include <algorithm>
#include <cstring>

#include "media/errors.h"
#include "media/salvage.h"

namespace pixelfund {

namespace {

// Little-endian read of `n` bytes, highest byte first: 00 02 at 11 gives 0x0200 = 512. There is no
// bounds check, so the caller must have made sure that at + n lies within `b`.
std::uint64_t le(ByteView b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// v & (v - 1) clears the lowest set bit, so nothing remains of a power of two. Zero is excluded by
// hand, which also rejects a sectors-per-cluster field of 0 before it is used as a divisor.
bool is_pow2(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool has_text(ByteView b, std::size_t at, const char* text) {
  return std::memcmp(b.data() + at, text, std::strlen(text)) == 0;
}

// a * b, or -1 when it leaves the 62-bit range every offset here stays in.
std::int64_t mul(std::int64_t a, std::int64_t b) {
  // The limit is divided instead of the product tested, so the multiplication itself cannot
  // overflow. A negative factor also gives -1, which lets a failed product pass through a further
  // mul() and be caught by one later check.
  constexpr std::int64_t LIMIT = std::int64_t{1} << 62;
  if (a < 0 || b < 0) return -1;
  if (a != 0 && b > LIMIT / a) return -1;
  return a * b;
}

// Reads fields up to byte 511 unchecked; parse_boot_sector guarantees the 512 bytes. FAT has no
// dependable name to go by, so the plausibility of the values decides whether this is a FAT at
// all.
std::optional<FsGeometry> parse_fat(ByteView b, std::int64_t offset, std::int64_t area_end) {
  if (b[510] != 0x55 || b[511] != 0xAA) return std::nullopt;
  const auto bps = static_cast<std::int64_t>(le(b, 11, 2));
  const auto spc = static_cast<std::int64_t>(b[13]);
  const auto reserved = static_cast<std::int64_t>(le(b, 14, 2));
  const auto nfats = static_cast<std::int64_t>(b[16]);
  const auto root_entries = static_cast<std::int64_t>(le(b, 17, 2));
  std::int64_t total = static_cast<std::int64_t>(le(b, 19, 2));
  // The 16-bit sector count is 0 when the size is held in the 32-bit field at 32. The FAT size
  // below works the same way, with its wide field at 36.
  if (total == 0) total = static_cast<std::int64_t>(le(b, 32, 4));
  std::int64_t fatsz = static_cast<std::int64_t>(le(b, 22, 2));
  if (fatsz == 0) fatsz = static_cast<std::int64_t>(le(b, 36, 4));
  if (bps < 512 || bps > 4096 || !is_pow2(static_cast<std::uint64_t>(bps))) return std::nullopt;
  if (!is_pow2(static_cast<std::uint64_t>(spc)) || reserved < 1 || nfats < 1 || nfats > 4 || fatsz < 1 ||
      total < 1)
    return std::nullopt;
  // Rounded up to whole sectors: 512 entries of 32 bytes fill 16384 bytes, or 32 sectors of 512.
  // FAT32 has 0 entries here and so 0 sectors.
  const std::int64_t root_sectors = (root_entries * 32 + bps - 1) / bps;
  const std::int64_t meta = reserved + nfats * fatsz + root_sectors;
  // Keeps total - meta positive, so the cluster count below cannot become negative.
  if (meta >= total) return std::nullopt;
  FsGeometry g;
  g.offset = offset;
  g.sector = bps;
  g.cluster = bps * spc;
  g.sectors = total;
  g.fat_start = offset + reserved * bps;
  g.fat_bytes = mul(fatsz, bps);
  g.fat_count = nfats;
  g.heap_start = offset + meta * bps;
  g.clusters = (total - meta) / spc;
  // The cluster count alone decides the FAT type, not a label in the sector: 4084 clusters are
  // FAT12, 4085 are FAT16, 65525 are FAT32. Entry width follows from it, so a shifted limit would
  // misread every entry.
  g.kind = g.clusters < 4085 ? FsKind::fat12 : g.clusters < 65525 ? FsKind::fat16 : FsKind::fat32;
  if (g.kind == FsKind::fat32) {
    // The FAT32 root folder is an ordinary cluster chain, so a fixed root size contradicts the
    // type.
    if (root_entries != 0) return std::nullopt;
    g.root_cluster = static_cast<std::int64_t>(le(b, 44, 4));
    const auto backup = static_cast<std::int64_t>(le(b, 50, 2));
    // structure_copies pairs three sectors from here, and they must end before the first FAT:
    // backup 6 with 32 reserved sectors passes, as 9 <= 32. A value that does not fit only drops
    // the backup, not the filesystem.
    if (backup > 0 && backup + 3 <= reserved) g.backup_boot = backup;
  }
  // Every FAT must lie in the area and hold an entry for every cluster.
  const std::int64_t fats_end = g.fat_start + mul(nfats, g.fat_bytes);
  // The + 2 stands for entries 0 and 1, which belong to no cluster. With 2847 clusters, FAT12
  // needs 2849 * 12 / 8 = 4273 bytes, which fit in 9 sectors of 512. A failed mul() shows up as
  // fat_bytes <= 0.
  if (g.fat_bytes <= 0 || fats_end > area_end || (g.clusters + 2) * g.entry_bits() / 8 > g.fat_bytes)
    return std::nullopt;
  return g;
}

std::optional<FsGeometry> parse_exfat(ByteView b, std::int64_t offset, std::int64_t area_end) {
  if (b[510] != 0x55 || b[511] != 0xAA) return std::nullopt;
  const int bps_shift = b[108];
  const int spc_shift = b[109];
  // Sector and cluster sizes are stored as exponents. Together they may reach 25, a cluster of 32
  // MiB; the limits also keep the shifts below well defined.
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift) return std::nullopt;
  FsGeometry g;
  g.kind = FsKind::exfat;
  g.offset = offset;
  g.sector = std::int64_t{1} << bps_shift;
  g.cluster = g.sector << spc_shift;
  // Capped before the cast, so the value cannot turn negative; times a sector of at most 4096
  // bytes it stays within 2^62.
  g.sectors = static_cast<std::int64_t>(std::min<std::uint64_t>(le(b, 72, 8), std::uint64_t{1} << 50));
  const auto fat_off = static_cast<std::int64_t>(le(b, 80, 4));
  const auto fat_len = static_cast<std::int64_t>(le(b, 84, 4));
  const auto heap = static_cast<std::int64_t>(le(b, 88, 4));
  g.clusters = static_cast<std::int64_t>(le(b, 92, 4));
  g.root_cluster = static_cast<std::int64_t>(le(b, 96, 4));
  g.fat_count = b[110];
  // Sectors 0 to 23 hold the main and backup boot regions, 12 each, so the FAT cannot start before
  // 24. The heap must lie behind all FATs.
  if (g.fat_count < 1 || g.fat_count > 2 || fat_off < 24 || fat_len < 1 || heap < fat_off + g.fat_count * fat_len)
    return std::nullopt;
  g.fat_start = offset + fat_off * g.sector;
  g.fat_bytes = fat_len * g.sector;
  g.heap_start = offset + heap * g.sector;
  // structure_copies writes this 12 out again for exFAT instead of reading the field, so the two
  // places must agree.
  g.backup_boot = 12;
  if (g.fat_start + g.fat_count * g.fat_bytes > area_end || (g.clusters + 2) * 4 > g.fat_bytes) return std::nullopt;
  return g;
}

std::optional<FsGeometry> parse_ntfs(ByteView b, std::int64_t offset, std::int64_t area_end) {
  if (b[510] != 0x55 || b[511] != 0xAA) return std::nullopt;
  const auto bps = static_cast<std::int64_t>(le(b, 11, 2));
  const int spc = b[13];
  if (bps < 256 || bps > 4096 || !is_pow2(static_cast<std::uint64_t>(bps))) return std::nullopt;
  FsGeometry g;
  g.kind = FsKind::ntfs;
  g.offset = offset;
  g.sector = bps;
  if (spc <= 0x80) {
    if (!is_pow2(static_cast<std::uint64_t>(spc))) return std::nullopt;
    g.cluster = bps * spc;
  } else {
    // 0xF4 is 244, giving a shift of 12: 4096 sectors, or 2 MiB with 512-byte sectors. Values from
    // 0x81 to 0xF3 give larger shifts and are refused.
    const int shift = 256 - spc;  // 0xF4 and the like: 2 to the power of -value sectors
    if (shift > 12) return std::nullopt;
    g.cluster = bps << shift;
  }
  g.sectors = static_cast<std::int64_t>(std::min<std::uint64_t>(le(b, 40, 8), std::uint64_t{1} << 50));
  const std::int64_t mft = mul(static_cast<std::int64_t>(std::min<std::uint64_t>(le(b, 48, 8), 1u << 30)), g.cluster);
  const std::int64_t mirror =
      mul(static_cast<std::int64_t>(std::min<std::uint64_t>(le(b, 56, 8), 1u << 30)), g.cluster);
  // Signed on purpose: a negative value is a power of two in bytes, so 0xF6 = -10 means 1024-byte
  // records. A positive one counts clusters.
  const auto per_record = static_cast<std::int8_t>(b[64]);
  if (per_record < 0) {
    if (-per_record < 9 || -per_record > 16) return std::nullopt;
    g.record = std::int64_t{1} << -per_record;
  } else {
    if (per_record == 0 || per_record > 4) return std::nullopt;
    g.record = per_record * g.cluster;
  }
  if (mft < 0 || mirror < 0 || mft == mirror) return std::nullopt;
  g.mft = offset + mft;
  g.mft_mirror = offset + mirror;
  // Four records are what structure_copies pairs between the table and its mirror, so both places
  // must have room for them.
  if (g.mft + 4 * g.record > area_end || g.mft_mirror + 4 * g.record > area_end) return std::nullopt;
  return g;
}

}  // namespace

// `at` says where the copy was read, and the copy's own group number must lead back to that place.
// This turns away a superblock belonging to a filesystem that starts elsewhere.
std::optional<FsGeometry> parse_ext_superblock(ByteView sb, std::int64_t offset, std::int64_t at,
                                               std::int64_t area_end) {
  if (sb.size() < 1024 || le(sb, 56, 2) != 0xEF53) return std::nullopt;
  const auto log_bs = le(sb, 24, 4);
  if (log_bs > 6) return std::nullopt;
  FsGeometry g;
  g.kind = FsKind::ext;
  g.offset = offset;
  g.cluster = std::int64_t{1024} << log_bs;
  g.sector = 512;
  const auto bpg = static_cast<std::int64_t>(le(sb, 32, 4));
  const auto fdb = static_cast<std::int64_t>(le(sb, 20, 4));
  const auto incompat = le(sb, 96, 4);
  const auto compat = le(sb, 92, 4);
  std::uint64_t blocks = le(sb, 4, 4);
  // Flag 0x80 marks 64-bit block numbers. Without it the upper half is ignored and a group
  // descriptor has 32 bytes.
  if (incompat & 0x80) blocks |= le(sb, 336, 4) << 32;
  const std::int64_t desc = (incompat & 0x80) ? static_cast<std::int64_t>(le(sb, 254, 2)) : 32;
  if (bpg < 8 || bpg > 8 * g.cluster || fdb > 1 || blocks == 0 || blocks > (std::uint64_t{1} << 40) || desc < 32 ||
      desc > 1024)
    return std::nullopt;
  // Rounded up because the last group may be short: 20000 blocks of 1 KiB with first block 1 and
  // 8192 per group make 3 groups.
  const std::int64_t groups = (static_cast<std::int64_t>(blocks) - fdb + bpg - 1) / bpg;
  g.sectors = static_cast<std::int64_t>(blocks) * (g.cluster / 512);
  // The group whose copy this is must be where its own values put it.
  const auto group = static_cast<std::int64_t>(le(sb, 90, 2));
  // Group 0 keeps its superblock at byte 1024 whatever the block size. Group 1 with 8192 blocks of
  // 1 KiB and first block 1 has it at block 8193.
  const std::int64_t expected = group == 0 ? offset + 1024 : offset + mul(group * bpg + fdb, g.cluster);
  if (expected != at) return std::nullopt;
  std::int64_t backup_group = 1;
  if (compat & 0x200) backup_group = static_cast<std::int64_t>(le(sb, 588, 4));  // sparse_super2
  g.superblock = offset + 1024;
  g.gdt = offset + mul(fdb + 1, g.cluster);
  g.gdt_bytes = mul((groups * desc + g.cluster - 1) / g.cluster, g.cluster);
  const std::int64_t backup = backup_group > 0 && backup_group < groups ? mul(backup_group * bpg + fdb, g.cluster) : -1;
  if (backup > 0 && g.gdt_bytes > 0) {
    g.superblock_backup = offset + backup;
    g.gdt_backup = g.superblock_backup + (g.cluster == 1024 ? 1024 : g.cluster);
    // Both are cleared together, as structure_copies tests only superblock_backup before it pairs
    // the descriptor tables too.
    if (g.gdt_backup + g.gdt_bytes > area_end) g.superblock_backup = g.gdt_backup = 0;
  }
  if (g.gdt_bytes <= 0 || g.gdt + g.gdt_bytes > area_end) return std::nullopt;
  g.area_end = area_end;
  return g;
}

// Each is the start of group 1 when a group has 8 * block size blocks: 8 MiB + 1 KiB, 32 MiB and
// 128 MiB. The extra 1 KiB comes from the first block being 1 with 1 KiB blocks.
std::vector<std::int64_t> ext_backup_candidates(std::int64_t offset, std::int64_t area_end) {
  std::vector<std::int64_t> out;
  for (std::int64_t at : {offset + 8193 * 1024, offset + std::int64_t{16384} * 2048, offset + std::int64_t{32768} * 4096})
    if (at + 1024 <= area_end) out.push_back(at);
  return out;
}

std::optional<FsGeometry> parse_boot_sector(ByteView boot, std::int64_t offset, std::int64_t area_end) {
  // The parsers index the sector without checks of their own, so the size test must come first.
  if (boot.size() < 512 || offset < 0 || area_end <= offset) return std::nullopt;
  // A sector named EXFAT or NTFS whose values fail is not tried again as FAT.
  auto g = has_text(boot, 3, "EXFAT   ")  ? parse_exfat(boot, offset, area_end)
           : has_text(boot, 3, "NTFS    ") ? parse_ntfs(boot, offset, area_end)
                                            : parse_fat(boot, offset, area_end);
  if (g) g->area_end = area_end;
  return g;
}

std::vector<StructureCopy> structure_copies(const FsGeometry& g) {
  std::vector<StructureCopy> out;
  // Only copies inside the area, never over the end of a value's range.
  const std::int64_t limit = g.area_end > g.offset ? g.area_end : g.offset;
  // Written as a <= limit - len so that a + len is never formed with an overflowing value. If
  // area_end was not set, limit equals the offset and nothing passes.
  auto inside = [&](std::int64_t a, std::int64_t len) { return a >= g.offset && len > 0 && a <= limit - len; };
  auto both = [&](std::int64_t a, std::int64_t b, std::int64_t len) {
    if (len <= 0 || a == b || !inside(a, len) || !inside(b, len)) return;
    out.push_back({a, a + len, b});
    out.push_back({b, b + len, a});
  };
  if (g.fat_family()) {
    // Ordered pairs: two FATs give 2 entries, three give 6, a single one gives none.
    for (std::int64_t i = 0; i < g.fat_count; ++i)
      for (std::int64_t j = 0; j < g.fat_count; ++j)
        if (i != j && inside(g.fat_start + i * g.fat_bytes, g.fat_bytes) &&
            inside(g.fat_start + j * g.fat_bytes, g.fat_bytes))
          out.push_back({g.fat_start + i * g.fat_bytes, g.fat_start + (i + 1) * g.fat_bytes,
                         g.fat_start + j * g.fat_bytes});
    // The boot region: FAT32 boot sector, FSInfo and the third boot
    // sector; exFAT's main boot region of 12 sectors.
    if (g.kind == FsKind::fat32 && g.backup_boot > 0)
      both(g.offset, g.offset + g.backup_boot * g.sector, 3 * g.sector);
    if (g.kind == FsKind::exfat) both(g.offset, g.offset + 12 * g.sector, 12 * g.sector);
  } else if (g.kind == FsKind::ext) {
    if (g.superblock_backup > 0) {
      // The primary superblock sits 1024 bytes into its block; a backup at
      // the start of its group's first block.
      both(g.superblock, g.superblock_backup, 1024);
      both(g.gdt, g.gdt_backup, g.gdt_bytes);
    }
  } else {
    // The NTFS sector count leaves out the last sector, which holds the backup: with a count of
    // 2047 it is sector 2047, the 2048th.
    const std::int64_t backup = g.offset + g.sectors * g.sector;
    if (g.sectors > 0) both(g.offset, backup, g.sector);
    both(g.mft, g.mft_mirror, 4 * g.record);
  }
  return out;
}

std::vector<std::int64_t> backup_boot_candidates(std::int64_t offset, std::int64_t area_end) {
  std::vector<std::int64_t> out;
  // The order is kept and repeats are dropped: in an area of 3584 bytes its last sector is also
  // sector 6, and is listed once.
  for (std::int64_t at : {offset + 6 * 512, offset + 12 * 512, offset + 6 * 4096, offset + 12 * 4096, area_end - 512})
    if (at > offset && at + 512 <= area_end && std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> clusters_of_fat_bytes(const FsGeometry& g,
                                                                           std::int64_t start,
                                                                           std::int64_t end) {
  if (!g.fat_family() || end <= start || g.fat_bytes <= 0) return std::nullopt;
  const std::int64_t fats_end = g.fat_start + g.fat_count * g.fat_bytes;
  start = std::max(start, g.fat_start);
  end = std::min(end, fats_end);
  if (end <= start) return std::nullopt;
  const std::int64_t k = (start - g.fat_start) / g.fat_bytes;
  const std::int64_t base = g.fat_start + k * g.fat_bytes;
  // Within one FAT (a range over two FATs covers every cluster of the
  // first one behind its start).
  const std::int64_t s = start - base;
  const std::int64_t e = std::min(end - base, g.fat_bytes);
  const int bits = g.entry_bits();
  // Rounded down here and up below, so that entries cut by the range's edges count. For FAT12
  // bytes 512 to 1024 this gives 341 to 683 (exclusive): entry 341 covers bits 4092 to 4103 and
  // straddles byte 512.
  std::int64_t first = s * 8 / bits;
  std::int64_t last = ((e * 8) + bits - 1) / bits;  // exclusive
  if (end > base + g.fat_bytes) last = g.clusters + 2;
  first = std::max<std::int64_t>(first, 2);
  last = std::min<std::int64_t>(last, g.clusters + 2);
  if (last <= first) return std::nullopt;
  return std::make_pair(first, last);
}

// Does no clipping, so the caller passes valid clusters. FAT12 neighbours share a byte: cluster 2
// gives bytes 3 and 4, cluster 3 gives bytes 4 and 5.
ByteSpan fat_bytes_of_clusters(const FsGeometry& g, std::int64_t first, std::int64_t end) {
  const int bits = g.entry_bits();
  return {g.fat_start + first * bits / 8, g.fat_start + (end * bits + 7) / 8};
}

ByteSpan cluster_bytes(const FsGeometry& g, std::int64_t first, std::int64_t end) {
  first = std::max<std::int64_t>(first, 2);
  end = std::min<std::int64_t>(end, g.clusters + 2);
  // An empty span is {0, 0}; callers detect it by second <= first, not by the start.
  if (end <= first) return {0, 0};
  return {g.heap_start + (first - 2) * g.cluster, g.heap_start + (end - 2) * g.cluster};
}

std::optional<std::int64_t> cluster_at(const FsGeometry& g, std::int64_t at) {
  // The lower bound needs its own test: division truncates toward zero, so a byte just before the
  // heap would come out as cluster 2.
  if (g.cluster <= 0 || at < g.heap_start) return std::nullopt;
  const std::int64_t c = 2 + (at - g.heap_start) / g.cluster;
  if (c >= g.clusters + 2) return std::nullopt;
  return c;
}

std::optional<ByteSpan> exfat_bitmap(const FsGeometry& g, ByteView root) {
  if (g.kind != FsKind::exfat) return std::nullopt;
  for (std::size_t at = 0; at + 32 <= root.size(); at += 32) {
    const std::uint8_t type = root[at];
    if (type == 0x00) break;  // end of the folder
    if (type != 0x81) continue;
    const auto first = static_cast<std::int64_t>(le(root, at + 20, 4));
    const auto len = static_cast<std::int64_t>(std::min<std::uint64_t>(le(root, at + 24, 8), std::uint64_t{1} << 40));
    const ByteSpan where = cluster_bytes(g, first, first + 1);
    // The first 0x81 entry decides; a bad one ends the search. The bitmap needs one bit per
    // cluster, so 1000 clusters take at least 125 bytes.
    if (where.second <= where.first || len <= 0 || len * 8 < g.clusters) return std::nullopt;
    return ByteSpan{where.first, where.first + len};
  }
  return std::nullopt;
}

// Keeps the geometry pointer but not the reader, so the geometry must outlive this object. A null
// reader, an invalid root cluster or a read error leaves `bitmap` empty on exFAT, and known() then
// answers false.
AllocationTables::AllocationTables(const FsGeometry* geometry, MediumReader* reader) : g(geometry) {
  if (!g || g->kind != FsKind::exfat || !reader) return;
  const ByteSpan root = cluster_bytes(*g, g->root_cluster, g->root_cluster + 1);
  if (root.second <= root.first) return;
  try {
    ReadBuffer buf;
    SalvagedView got = pread_salvaged(*reader, root.first, root.second - root.first, buf);
    bitmap = exfat_bitmap(*g, got.data);
  } catch (const OsError&) {
  }
}

// Must be asked before `bitmap` is dereferenced; clusters_of and allocation_of both do so first.
bool AllocationTables::known() const { return g && g->fat_family() && (g->kind != FsKind::exfat || bitmap); }

std::optional<ByteSpan> AllocationTables::clusters_of(std::int64_t s, std::int64_t e) const {
  if (!known()) return std::nullopt;
  if (g->kind == FsKind::exfat) {
    const std::int64_t a = std::max(s, bitmap->first), b = std::min(e, bitmap->second);
    if (a >= b) return std::nullopt;
    // One bit per cluster, starting with cluster 2: byte 10 of the bitmap holds bits 80 to 87,
    // clusters 82 to 89. cluster_bytes then cuts off unused bits at the end.
    const std::int64_t first = 2 + (a - bitmap->first) * 8, end = 2 + (b - bitmap->first) * 8;
    const ByteSpan out = cluster_bytes(*g, first, end);
    if (out.second <= out.first) return std::nullopt;
    return out;
  }
  auto cl = clusters_of_fat_bytes(*g, s, e);
  if (!cl) return std::nullopt;
  const ByteSpan out = cluster_bytes(*g, cl->first, cl->second);
  if (out.second <= out.first) return std::nullopt;
  return out;
}

// exFAT gives the single bitmap byte, so cluster 10 lies in the second one. FAT types give the
// place in the first FAT only, even if there are more.
std::optional<ByteSpan> AllocationTables::allocation_of(std::int64_t c) const {
  if (!known() || c < 2 || c >= g->clusters + 2) return std::nullopt;
  if (g->kind == FsKind::exfat) {
    const std::int64_t at = bitmap->first + (c - 2) / 8;
    return ByteSpan{at, at + 1};
  }
  return fat_bytes_of_clusters(*g, c, c + 1);
}

std::optional<std::int64_t> dentry_offset(const FsGeometry& g, std::int64_t addr) {
  if (!g.fat_family() || addr < 3 || g.sector < 32) return std::nullopt;
  // FAT12 and FAT16 have a fixed root folder between the FATs and the heap, and numbering starts
  // there; on the other types it starts at cluster 2.
  const std::int64_t first = g.kind == FsKind::fat12 || g.kind == FsKind::fat16
                                 ? g.fat_start + g.fat_count * g.fat_bytes
                                 : g.heap_start;
  const std::int64_t per = g.sector / 32;
  // Bounds the address before the multiplication below, so a huge one cannot overflow it.
  if (addr - 3 >= g.sectors * per) return std::nullopt;
  // With 512-byte sectors, 16 entries each, address 20 is entry 17: one sector and one entry on,
  // at first + 544.
  const std::int64_t at = first + (addr - 3) / per * g.sector + (addr - 3) % per * 32;
  if (at < first || at + 32 > g.end()) return std::nullopt;
  return at;
}

}  // namespace pixelfund
