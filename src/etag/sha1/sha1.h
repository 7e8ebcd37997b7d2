// SHA-1 (FIPS 180-4). The compression function has a portable version and one
// on the x86 SHA extensions; a Digest uses the fastest one the CPU offers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes/io.h"

namespace ostrel::etag::sha1 {

inline constexpr int kSize = 20;       // bytes in a hash
inline constexpr int kBlockSize = 64;  // bytes in a compressed block

using Hash = std::array<uint8_t, kSize>;

// Compresses `blocks` whole 64-byte blocks at p into the chaining values h.
using BlockFunc = void (*)(uint32_t h[5], const uint8_t* p, size_t blocks);

void BlockPortable(uint32_t h[5], const uint8_t* p, size_t blocks);
// Only valid when HasShaExtensions() is true.
void BlockShaExtensions(uint32_t h[5], const uint8_t* p, size_t blocks);
// Whether this CPU runs the SHA-extensions path (asked once, through cpuid).
bool HasShaExtensions();
// The block function new digests use.
BlockFunc BestBlock();

// The running state of one SHA-1 computation. A Digest is a Writer, so a
// stream can be copied into it.
class Digest : public io::Writer {
 public:
  // A new state, already reset. The block function is chosen for this CPU
  // unless one is given (tests pin each implementation).
  explicit Digest(BlockFunc block = BestBlock()) : block_(block) { Reset(); }

  void Reset();
  // An independent copy of the whole state.
  Digest Clone() const { return *this; }
  int Size() const { return kSize; }
  // Bytes written since the last Reset.
  uint64_t Len() const { return len_; }

  // Absorbs all of p; never fails.
  io::Result Write(std::span<const char> p) override;
  io::Result Write(std::span<const uint8_t> p) {
    return Write(std::span<const char>(reinterpret_cast<const char*>(p.data()), p.size()));
  }
  // The hash of everything written so far. Works on a copy, so writing may
  // continue afterwards.
  Hash Sum() const;
  // Compresses the whole 64-byte blocks of p into the chaining values and
  // returns the number of bytes consumed.
  size_t Block(std::span<const uint8_t> p);

 private:
  uint32_t h_[5];
  uint8_t x_[kBlockSize];  // the current, not yet compressed block
  int nx_ = 0;             // bytes held in x_
  uint64_t len_ = 0;
  BlockFunc block_;
};

}  // namespace ostrel::etag::sha1
