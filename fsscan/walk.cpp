#include "fsscan/walk.h"

namespace pixelfund {

bool take_meta_by_address(bool ntfs, bool name_unalloc, bool meta_unalloc, std::uint32_t name_seq,
                          std::uint32_t meta_seq) {
  if (!meta_unalloc) return name_unalloc;
  if (!ntfs) return true;
  // NTFS keeps 16 bits of sequence number and wraps around.
  const auto step = static_cast<std::uint16_t>(meta_seq - name_seq);
  return step == 0 || step == 1;
}

}  // namespace pixelfund
