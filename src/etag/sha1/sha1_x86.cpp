// The compression function on the x86 SHA extensions. Only this file's
// functions are compiled for them (through target attributes), so the rest of
// the program runs on any x86-64; the digest calls them only after cpuid has
// reported the extensions.
#include "etag/sha1/sha1.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#define OSTREL_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

namespace ostrel::etag::sha1 {
namespace {

// One group of four rounds, g = 0..19. The message words of group g sit in
// m[g % 4]; the schedule for groups 4..19 is computed three groups ahead
// (msg1, xor, msg2), and the E value alternates between e[0] and e[1].
template <int g>
OSTREL_SHA_TARGET __attribute__((always_inline)) inline void group(__m128i& abcd, __m128i (&e)[2], __m128i (&m)[4]) {
  if constexpr (g == 0) {
    e[0] = _mm_add_epi32(e[0], m[0]);
  } else {
    e[g % 2] = _mm_sha1nexte_epu32(e[g % 2], m[g % 4]);
  }
  e[(g + 1) % 2] = abcd;
  if constexpr (g >= 3 && g <= 18) m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], m[g % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, e[g % 2], g / 5);
  if constexpr (g >= 1 && g <= 16) m[(g + 3) % 4] = _mm_sha1msg1_epu32(m[(g + 3) % 4], m[g % 4]);
  if constexpr (g >= 2 && g <= 17) m[(g + 2) % 4] = _mm_xor_si128(m[(g + 2) % 4], m[g % 4]);
}

template <int... g>
OSTREL_SHA_TARGET __attribute__((always_inline)) inline void rounds(__m128i& abcd, __m128i (&e)[2], __m128i (&m)[4],
                                                                    std::integer_sequence<int, g...>) {
  (group<g>(abcd, e, m), ...);
}

}  // namespace

OSTREL_SHA_TARGET void BlockShaExtensions(uint32_t h[5], const uint8_t* p, size_t blocks) {
  // Big-endian message words; abcd holds A in its highest lane.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);

  for (; blocks > 0; blocks--, p += kBlockSize) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    const __m128i* in = reinterpret_cast<const __m128i*>(p);
    __m128i m[4] = {_mm_shuffle_epi8(_mm_loadu_si128(in), byteSwap),
                    _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap),
                    _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteSwap),
                    _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteSwap)};
    __m128i e[2] = {e0, e0};
    rounds(abcd, e, m, std::make_integer_sequence<int, 20>());
    e0 = _mm_sha1nexte_epu32(e[0], eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool HasShaExtensions() {
  static const bool has = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA);
  }();
  return has;
}

}  // namespace ostrel::etag::sha1

#else

#include <cstdlib>

namespace ostrel::etag::sha1 {

bool HasShaExtensions() { return false; }
void BlockShaExtensions(uint32_t*, const uint8_t*, size_t) { std::abort(); }

}  // namespace ostrel::etag::sha1

#endif
