/*
 * Looks for a set bit block by block, stops at the first one found, and leaves the tail shorter
 * than a block to the plain comparison.
 */
#include "carving/byte_search.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pixelfund {

namespace {

bool all_zero_plain(const std::uint8_t* p, std::size_t n) {
  // Comparing the range with itself shifted by one byte carries p[0] == 0 along: n = 3 checks p[0]
  // == p[1] and p[1] == p[2]. For n = 0, n - 1 would wrap.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

bool all_zero_portable(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64)
    if (vec16::any_nonzero_64(p + i)) return false;
  return all_zero_plain(p + i, n - i);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) bool all_zero_avx2(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96));
    const __m256i o = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (!_mm256_testz_si256(o, o)) return false;
  }
  // n = 300 leaves 44 bytes here; n = 512 leaves none, which counts as zero.
  return all_zero_plain(p + i, n - i);
}
#endif

}  // namespace

bool all_zero(const std::uint8_t* p, std::size_t n, VectorLevel level) {
#if defined(__x86_64__) || defined(__i386__)
  // Asked once and kept; the level alone must not select AVX2 code, which faults on processors
  // lacking it.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (level >= VectorLevel::avx2 && avx2) return all_zero_avx2(p, n);
#endif
  // SSE2 has nothing to add to the compiler's own 16-byte vectors here.
  if (level >= VectorLevel::portable) return all_zero_portable(p, n);
  return all_zero_plain(p, n);
}

}  // namespace pixelfund
