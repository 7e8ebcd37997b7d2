// The content etag: 28 characters of URL-safe Base64 that identify a file's
// bytes. Data up to one block (4 MiB) are hashed with plain SHA-1 behind the
// prefix byte 0x16; longer data hash the SHA-1 of each block and then the SHA-1
// of those digests, behind the prefix byte 0x96. Memory use does not depend on
// the data's size.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "bytes/io.h"
#include "etag/sha1/sha1.h"

namespace ostrel::etag {

inline constexpr int kBlockSize = 4 << 20;

// The block digest: w1 hashes the open block, w2 the digests of the blocks
// already closed. A block is closed only when a byte beyond it arrives, so the
// last block of a stream always stays open in w1.
class Digest : public io::Writer {
 public:
  // chunkSize must be positive; every digest of the program uses kBlockSize,
  // tests use small blocks to reach many block boundaries cheaply.
  explicit Digest(int chunkSize = kBlockSize) : ChunkSize(chunkSize), left_(chunkSize) {}

  const int ChunkSize;  // block size in bytes

  // Absorbs all of b; never fails.
  io::Result Write(std::span<const char> b) override;
  // The plain SHA-1 of everything written when no block has been closed,
  // otherwise the SHA-1 over the digests of all blocks, the open one last.
  // The state is not changed.
  sha1::Hash Sum() const;

 private:
  sha1::Digest w1_;
  sha1::Digest w2_;
  int64_t left_;  // bytes still to come before the open block is full
};

// The content etag of everything r yields, or "" when a read fails. Opening
// and closing the stream are the caller's business.
std::string StreamEtag(io::Reader& r);

}  // namespace ostrel::etag
