// The vector code of the deep scan's byte loops: the zero test of a chunk's
// sectors and the search for 0xFF bytes behind the JPEG marker search (which
// tests the byte behind each itself, carving/jpeg.cpp). Every level gives
// the same result as the plain loop; the scan uses the best one the
// processor has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
namespace sse2 {

// The positions of 0xFF among the 64 bytes at p as bits (bit i for p[i]);
// 0 at once where there is none.
inline std::uint64_t ff_bits_64(const std::uint8_t* p) {
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i c0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), ff);
  const __m128i c1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), ff);
  const __m128i c2 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), ff);
  const __m128i c3 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), ff);
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3))) == 0) return 0;
  return static_cast<std::uint64_t>(_mm_movemask_epi8(c0) & 0xFFFF) |
         static_cast<std::uint64_t>(_mm_movemask_epi8(c1) & 0xFFFF) << 16 |
         static_cast<std::uint64_t>(_mm_movemask_epi8(c2) & 0xFFFF) << 32 |
         static_cast<std::uint64_t>(_mm_movemask_epi8(c3) & 0xFFFF) << 48;
}

}  // namespace sse2
#endif

}  // namespace pixelfund
