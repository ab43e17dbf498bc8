// Where a FAT12/16/32, exFAT or NTFS filesystem keeps its structures, read
// from its boot sector by the program itself (the medium is hostile: every
// field is checked against the filesystem's area). The Sleuth Kit reads the
// structures; this tells which of them the filesystem keeps a second copy of
// (the second FAT, the backup boot sector, NTFS's $MFTMirr), and which
// clusters an entry of the FAT or a bit of the allocation bitmap decides.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "media/reader.h"

namespace pixelfund {

enum class FsKind { fat12, fat16, fat32, exfat, ntfs, ext };

struct FsGeometry {
  FsKind kind = FsKind::fat32;
  std::int64_t offset = 0;        // first byte of the filesystem on the medium
  std::int64_t area_end = 0;      // end of the area it was read for (no copy lies beyond)
  std::int64_t sector = 512;      // bytes per sector
  std::int64_t cluster = 512;     // bytes per cluster
  std::int64_t sectors = 0;       // size of the filesystem in sectors
  // FAT family: the FATs (first byte of FAT 0, bytes per FAT, count), the
  // first byte of cluster 2 and the number of clusters.
  std::int64_t fat_start = 0;
  std::int64_t fat_bytes = 0;
  std::int64_t fat_count = 0;
  std::int64_t heap_start = 0;
  std::int64_t clusters = 0;
  // FAT32: first sector of the backup boot region (0: none); exFAT: first
  // cluster of the root folder.
  std::int64_t backup_boot = 0;
  std::int64_t root_cluster = 0;
  // NTFS: first bytes of $MFT and $MFTMirr and the size of one record.
  std::int64_t mft = 0;
  std::int64_t mft_mirror = 0;
  std::int64_t record = 0;
  // ext2/3/4: the superblock (1024 bytes) and its backup, the group
  // descriptor table (the blocks in use) and its backup.
  std::int64_t superblock = 0;
  std::int64_t superblock_backup = 0;
  std::int64_t gdt = 0;
  std::int64_t gdt_backup = 0;
  std::int64_t gdt_bytes = 0;

  bool fat_family() const {
    return kind == FsKind::fat12 || kind == FsKind::fat16 || kind == FsKind::fat32 || kind == FsKind::exfat;
  }
  // Bits of one FAT entry (12, 16 or 32).
  int entry_bits() const { return kind == FsKind::fat12 ? 12 : kind == FsKind::fat16 ? 16 : 32; }
  std::int64_t end() const { return offset + sectors * sector; }
};

// The geometry of the boot sector `boot` (at least 512 bytes) of a
// filesystem that starts at byte `offset` and may reach up to byte
// `area_end` of the medium; none when the bytes are no boot sector of a
// known kind, or their values do not fit the area.
std::optional<FsGeometry> parse_boot_sector(ByteView boot, std::int64_t offset, std::int64_t area_end);

// A stretch of a structure that is kept twice: the bytes [start, end) are
// also at [copy, copy + (end - start)).
struct StructureCopy {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t copy = 0;
  bool operator==(const StructureCopy&) const = default;
};

// The layout of an ext2/3/4 filesystem at `offset` from a copy of its
// superblock (1024 bytes) read at byte `at`: the primary one (offset +
// 1024) or a backup, whose place must be the one its own values give.
std::optional<FsGeometry> parse_ext_superblock(ByteView sb, std::int64_t offset, std::int64_t at,
                                               std::int64_t area_end);
// Where the first backup superblock lies for the usual block sizes (1, 2
// and 4 KiB), when the primary one cannot be read.
std::vector<std::int64_t> ext_backup_candidates(std::int64_t offset, std::int64_t area_end);

// The copies of the filesystem's structures, both ways (a sector of the
// first FAT is read from the second and the other way round): every FAT
// from each other FAT; the boot region of FAT32 and exFAT from its backup;
// NTFS's boot sector from its backup at the end, and the first records of
// $MFT from $MFTMirr; ext's superblock and group descriptors from their
// first backup.
std::vector<StructureCopy> structure_copies(const FsGeometry& g);

// Where a boot sector's backup may lie when the boot sector itself cannot be
// read: byte offsets to try, in order (FAT32 sector 6, exFAT sector 12 of
// 512- and 4096-byte sectors, NTFS's last sector of the area).
std::vector<std::int64_t> backup_boot_candidates(std::int64_t offset, std::int64_t area_end);

using ByteSpan = std::pair<std::int64_t, std::int64_t>;  // [start, end)

// FAT family: the clusters [first, end) whose FAT entries lie (at least in
// part) in the bytes [start, end) of the medium, counting every FAT; none
// outside the FATs.
std::optional<std::pair<std::int64_t, std::int64_t>> clusters_of_fat_bytes(const FsGeometry& g,
                                                                           std::int64_t start,
                                                                           std::int64_t end);
// The bytes of the first FAT that hold the entries of the clusters
// [first, end).
ByteSpan fat_bytes_of_clusters(const FsGeometry& g, std::int64_t first, std::int64_t end);
// The bytes of the clusters [first, end) on the medium (cut to the
// filesystem's clusters; empty when none of them is one).
ByteSpan cluster_bytes(const FsGeometry& g, std::int64_t first, std::int64_t end);
// The cluster that holds byte `at` of the medium, or none outside the
// cluster heap.
std::optional<std::int64_t> cluster_at(const FsGeometry& g, std::int64_t at);

// exFAT: the allocation bitmap's first byte on the medium and its length,
// found among the root folder's first cluster `root` (entry type 0x81);
// none when the cluster holds no valid one.
std::optional<ByteSpan> exfat_bitmap(const FsGeometry& g, ByteView root);

// The allocation tables of a FAT-family filesystem (its FATs; on exFAT the
// allocation bitmap, found in the root folder's first cluster read through
// `reader`): which clusters the bytes of an unreadable sector in them decide.
struct AllocationTables {
  const FsGeometry* g = nullptr;
  std::optional<ByteSpan> bitmap;  // exFAT

  AllocationTables(const FsGeometry* geometry, MediumReader* reader);
  // Whether the tables are known (not for NTFS or without a layout).
  bool known() const;
  // The medium's bytes of the clusters whose allocation [s, e) holds.
  std::optional<ByteSpan> clusters_of(std::int64_t s, std::int64_t e) const;
  // The bytes that hold the allocation of cluster `c`.
  std::optional<ByteSpan> allocation_of(std::int64_t c) const;
};

// FAT family: where the directory entry with The Sleuth Kit's metadata
// address `addr` lies (the library numbers the 32-byte entries from 3 on,
// from the first sector behind the FATs); none for the library's own
// addresses beyond the filesystem.
std::optional<std::int64_t> dentry_offset(const FsGeometry& g, std::int64_t addr);

}  // namespace pixelfund
