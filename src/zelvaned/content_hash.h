// The "hash" the service stores with an object: a 28-character URL-safe
// Base64 text over a prefix byte and a SHA-1. Content up to one block
// (4 MiB) gets 0x16 and the SHA-1 of the bytes; longer content gets 0x96 and
// the SHA-1 of the concatenated SHA-1 digests of its 4 MiB blocks. The
// service computes it on its own from the bytes it received, so a client
// whose hashing is wrong sees a different hash than its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::zelvaned {

inline constexpr int64_t kBlockSize = 4194304;

// Plain SHA-1 over a stream of writes.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Write(const char* data, size_t n);
  // The 20-byte digest; the state starts afresh afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The stored hash of a byte stream, fed in writes of any size.
class ContentHasher {
 public:
  void Write(const char* data, size_t n);
  std::string Finish();
  int64_t Size() const { return size_; }

 private:
  Sha1 block_;
  std::vector<std::string> digests_;  // of the closed blocks
  int64_t inBlock_ = 0;
  int64_t size_ = 0;
};

// The stored hash from the SHA-1 digests of the blocks of content of
// fsize bytes (no digest when fsize is 0).
std::string HashFromBlockDigests(const std::vector<std::string>& digests, int64_t fsize);

}  // namespace ostrel::zelvaned
