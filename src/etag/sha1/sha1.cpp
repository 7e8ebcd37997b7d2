/*
 * Implements SHA-1 on a buffered state. Write tops up a partial 64-byte block, passes whole blocks
 * straight from the input to the chosen block function, and keeps the tail. Sum pads a copy, so
 * the state can go on absorbing data afterwards.
 */
#include "etag/sha1/sha1.h"

#include <algorithm>
#include <cstring>

namespace ostrel::etag::sha1 {
namespace {

// Called only with n of 1, 5 and 30, so neither shift reaches 32.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t loadBE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void storeBE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The FIPS 180-4 initial hash values.
constexpr uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

}  // namespace

// The rounds are written out so that the five working variables rotate by
// renaming instead of by moves, and the message schedule lives in a ring of
// 16 words computed as the rounds need them.
void BlockPortable(uint32_t h[5], const uint8_t* p, size_t blocks) {
  for (; blocks > 0; blocks--, p += kBlockSize) {
    uint32_t w[16];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

#define OSTREL_W0(i) (w[i] = loadBE(p + 4 * (i)))
// Word i, for i from 16 to 79, is built from words i-3, i-8, i-14 and i-16, which sit at ring
// slots i+13, i+8, i+2 and i modulo 16. It overwrites the slot of word i-16, which is no longer
// needed.
#define OSTREL_W(i) \
  (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define OSTREL_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define OSTREL_F2(b, c, d) ((b) ^ (c) ^ (d))
// The majority function. Its two terms never share a set bit, so + gives the same result as |.
#define OSTREL_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// Each round updates e and rotates b. The next round passes the names shifted by one, so the new e
// takes the part of a.
#define OSTREL_R(a, b, c, d, e, f, k, wi)      \
  e += rol(a, 5) + f(b, c, d) + (k) + (wi); \
  b = rol(b, 30);
#define OSTREL_R5(f, k, W, i)                   \
  OSTREL_R(a, b, c, d, e, f, k, W(i));        \
  OSTREL_R(e, a, b, c, d, f, k, W((i) + 1)); \
  OSTREL_R(d, e, a, b, c, f, k, W((i) + 2)); \
  OSTREL_R(c, d, e, a, b, f, k, W((i) + 3)); \
  OSTREL_R(b, c, d, e, a, f, k, W((i) + 4));

    OSTREL_R5(OSTREL_F1, 0x5A827999, OSTREL_W0, 0)
    OSTREL_R5(OSTREL_F1, 0x5A827999, OSTREL_W0, 5)
    OSTREL_R5(OSTREL_F1, 0x5A827999, OSTREL_W0, 10)
    OSTREL_R(a, b, c, d, e, OSTREL_F1, 0x5A827999, OSTREL_W0(15));
    // Rounds 16 to 19 still use the first function but need scheduled words.
    OSTREL_R(e, a, b, c, d, OSTREL_F1, 0x5A827999, OSTREL_W(16));
    OSTREL_R(d, e, a, b, c, OSTREL_F1, 0x5A827999, OSTREL_W(17));
    OSTREL_R(c, d, e, a, b, OSTREL_F1, 0x5A827999, OSTREL_W(18));
    OSTREL_R(b, c, d, e, a, OSTREL_F1, 0x5A827999, OSTREL_W(19));

    OSTREL_R5(OSTREL_F2, 0x6ED9EBA1, OSTREL_W, 20)
    OSTREL_R5(OSTREL_F2, 0x6ED9EBA1, OSTREL_W, 25)
    OSTREL_R5(OSTREL_F2, 0x6ED9EBA1, OSTREL_W, 30)
    OSTREL_R5(OSTREL_F2, 0x6ED9EBA1, OSTREL_W, 35)

    OSTREL_R5(OSTREL_F3, 0x8F1BBCDC, OSTREL_W, 40)
    OSTREL_R5(OSTREL_F3, 0x8F1BBCDC, OSTREL_W, 45)
    OSTREL_R5(OSTREL_F3, 0x8F1BBCDC, OSTREL_W, 50)
    OSTREL_R5(OSTREL_F3, 0x8F1BBCDC, OSTREL_W, 55)

    OSTREL_R5(OSTREL_F2, 0xCA62C1D6, OSTREL_W, 60)
    OSTREL_R5(OSTREL_F2, 0xCA62C1D6, OSTREL_W, 65)
    OSTREL_R5(OSTREL_F2, 0xCA62C1D6, OSTREL_W, 70)
    OSTREL_R5(OSTREL_F2, 0xCA62C1D6, OSTREL_W, 75)

#undef OSTREL_R5
#undef OSTREL_R
#undef OSTREL_F3
#undef OSTREL_F2
#undef OSTREL_F1
#undef OSTREL_W
#undef OSTREL_W0

    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

BlockFunc BestBlock() {
  // Probed only once; a function-local static is initialized once, even across threads.
  static const BlockFunc best = HasShaExtensions() ? BlockShaExtensions : BlockPortable;
  return best;
}

void Digest::Reset() {
  std::memcpy(h_, kInit, sizeof h_);
  nx_ = 0;
  len_ = 0;
}

io::Result Digest::Write(std::span<const char> in) {
  auto p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size();
  len_ += n;
  if (nx_ > 0) {
    // Fills the partial block first; if that still does not complete it, everything stays
    // buffered.
    size_t take = std::min(n, size_t(kBlockSize - nx_));
    std::memcpy(x_ + nx_, p, take);
    nx_ += int(take);
    p += take;
    n -= take;
    if (nx_ < kBlockSize) return {in.size(), {}};
    block_(h_, x_, 1);
    nx_ = 0;
  }
  // Whole blocks are compressed straight from the input. Example: with 60 bytes buffered, a
  // 70-byte write completes the buffer with 4 bytes, compresses one more block in place and keeps
  // 2.
  if (n >= kBlockSize) {
    size_t blocks = n / kBlockSize;
    block_(h_, p, blocks);
    p += blocks * kBlockSize;
    n -= blocks * kBlockSize;
  }
  if (n > 0) {
    std::memcpy(x_, p, n);
    nx_ = int(n);
  }
  return {in.size(), {}};
}

size_t Digest::Block(std::span<const uint8_t> p) {
  size_t blocks = p.size() / kBlockSize;
  if (blocks > 0) block_(h_, p.data(), blocks);
  return blocks * kBlockSize;
}

Hash Digest::Sum() const {
  // Pad a copy: 0x80, zeros up to 56 bytes into the last block, then the
  // message length in bits, big-endian.
  Digest d = *this;
  uint64_t bits = len_ * 8;
  uint8_t pad[kBlockSize * 2] = {0x80};
  // Example: 3 buffered bytes get 53 padding bytes plus 8 length bytes, filling one block. 60
  // buffered bytes get 60 plus 8, which spills into a second block. padLen is at least 1, so the
  // length never overwrites the 0x80 byte.
  size_t padLen = (nx_ < 56 ? 56 : 120) - nx_;
  for (int i = 0; i < 8; i++) pad[padLen + i] = uint8_t(bits >> (56 - 8 * i));
  d.Write(std::span<const uint8_t>(pad, padLen + 8));

  Hash out;
  // Each chaining word is emitted big-endian.
  for (int i = 0; i < 5; i++) storeBE(out.data() + 4 * i, d.h_[i]);
  return out;
}

}  // namespace ostrel::etag::sha1
