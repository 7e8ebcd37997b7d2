/*
 * Feeds a stream through the block digest, prefixes the SHA-1 with a single-block or multi-block
 * byte, and encodes the 21 bytes as 28 Base64 characters.
 */
#include "etag/etag.h"

#include <algorithm>

namespace ostrel::etag {
namespace {

// Big enough that the read calls cost little next to the hashing.
constexpr size_t kReadBuffer = 1 << 20;

constexpr uint8_t kPrefixSingle = 0x16;
constexpr uint8_t kPrefixBlocks = 0x96;

// URL- and file-name-safe Base64 (RFC 4648 section 5) of whole groups of
// three bytes, which need no "=" padding.
template <size_t N>
  requires(N % 3 == 0)
std::string base64URL(const uint8_t (&in)[N]) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(N / 3 * 4);
  for (size_t i = 0; i < N; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    // Each three-byte group forms 24 bits, emitted as four 6-bit indices at shifts 18, 12, 6 and
    // 0.
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  return out;
}

std::span<const char> bytesOf(const sha1::Hash& h) {
  return {reinterpret_cast<const char*>(h.data()), h.size()};
}

}  // namespace

io::Result Digest::Write(std::span<const char> b) {
  const size_t n = b.size();
  // The strict comparison means that filling a block exactly leaves left_ at 0 with the block
  // still open. With 64-byte blocks, a 100-byte write closes one block and leaves 36 bytes open,
  // so left_ is 28.
  while (left_ < int64_t(b.size())) {
    if (left_ > 0) {
      w1_.Write(b.first(size_t(left_)));
      b = b.subspan(size_t(left_));
    }
    w2_.Write(bytesOf(w1_.Sum()));
    w1_.Reset();
    left_ = ChunkSize;
  }
  w1_.Write(b);
  left_ -= int64_t(b.size());
  return {n, {}};
}

sha1::Hash Digest::Sum() const {
  // When blocks were closed, the open block is never empty, so its digest always ends the list.
  if (w2_.Len() == 0) return w1_.Sum();
  sha1::Digest all = w2_.Clone();
  all.Write(bytesOf(w1_.Sum()));
  return all.Sum();
}

std::string StreamEtag(io::Reader& r) {
  Digest d;
  auto [n, err] = io::Copy(d, r, kReadBuffer);
  if (err) return "";
  uint8_t buf[1 + sha1::kSize];
  // Uses the same threshold as the block-closing rule, so exactly 4 MiB keeps the single-block
  // prefix.
  buf[0] = n > kBlockSize ? kPrefixBlocks : kPrefixSingle;
  sha1::Hash sum = d.Sum();
  std::copy(sum.begin(), sum.end(), buf + 1);
  return base64URL(buf);
}

}  // namespace ostrel::etag
