// The vector code of the deep scan's byte loops: the zero test of a chunk's
// sectors and the 0xFF test behind the JPEG marker search. Every level gives
// the same result as the plain loop; the scan uses the best one the
// processor has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pixelfund {

// `portable` is the compiler's own vector types, 16 bytes wide: NEON on
// arm64, SSE2 on x86. `sse2` and `avx2` are x86 code; a build or a processor
// without them runs the best level below.
enum class VectorLevel : int { plain = 0, portable = 1, sse2 = 2, avx2 = 3 };
inline constexpr VectorLevel VECTOR_BEST = VectorLevel::avx2;
// Every level, for the tests that check each against the plain loop.
inline constexpr std::array<VectorLevel, 4> VECTOR_LEVELS = {VectorLevel::plain, VectorLevel::portable,
                                                            VectorLevel::sse2, VectorLevel::avx2};

// True when every byte of [p, p + n) is 0x00.
bool all_zero(const std::uint8_t* p, std::size_t n, VectorLevel level = VECTOR_BEST);

namespace vec16 {

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Words16 = std::uint64_t __attribute__((vector_size(16)));

inline Bytes16 load(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool any_set(Bytes16 v) {
  const auto w = reinterpret_cast<Words16&>(v);
  return (w[0] | w[1]) != 0;
}

// True when one of the 64 bytes at p is 0xFF.
inline bool any_ff_64(const std::uint8_t* p) {
  const auto ff = [](Bytes16 v) { return reinterpret_cast<Bytes16>(v == 0xFF); };
  return any_set(ff(load(p)) | ff(load(p + 16)) | ff(load(p + 32)) | ff(load(p + 48)));
}

// True when one of the 64 bytes at p is not 0x00.
inline bool any_nonzero_64(const std::uint8_t* p) {
  return any_set(load(p) | load(p + 16) | load(p + 32) | load(p + 48));
}

}  // namespace vec16

}  // namespace pixelfund
