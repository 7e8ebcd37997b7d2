/*
 * Computes SHA-1 over streamed writes through OpenSSL, and the stored content hash from per-4
 * MiB-block SHA-1 digests. ContentHasher feeds one Sha1 per block and keeps the digests of closed
 * blocks. HashFromBlockDigests then picks the prefix byte and the final digest.
 */
#include "zelvaned/content_hash.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "zelvaned/codec.h"

namespace ostrel::zelvaned {

struct Sha1::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool started = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : s_(std::make_unique<State>()) {
  if (!s_->ctx) throw std::bad_alloc();
}

Sha1::~Sha1() = default;

// The context is set up on the first write after construction or after Finish, so one Sha1 can be
// reused.
void Sha1::Write(const char* data, size_t n) {
  if (!s_->started) {
    if (EVP_DigestInit_ex(s_->ctx, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 unavailable");
    s_->started = true;
  }
  if (n > 0) EVP_DigestUpdate(s_->ctx, data, n);
}

std::string Sha1::Finish() {
  // The empty write makes sure the context was set up, so Finish with no input gives the SHA-1 of
  // empty data.
  Write(nullptr, 0);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, md, &len);
  s_->started = false;
  return std::string(reinterpret_cast<char*>(md), len);
}

void ContentHasher::Write(const char* data, size_t n) {
  size_ += int64_t(n);
  while (n > 0) {
    // A block is closed only when a byte beyond it arrives, so content of
    // exactly one block keeps its single digest.
    if (inBlock_ == kBlockSize) {
      digests_.push_back(block_.Finish());
      inBlock_ = 0;
    }
    size_t take = std::min<size_t>(n, size_t(kBlockSize - inBlock_));
    block_.Write(data, take);
    inBlock_ += int64_t(take);
    data += take;
    n -= take;
  }
}

std::string ContentHasher::Finish() {
  // Moving the digests out and zeroing the counters readies the hasher for a new stream.
  std::vector<std::string> all = std::move(digests_);
  all.push_back(block_.Finish());
  digests_.clear();
  inBlock_ = 0;
  int64_t size = size_;
  size_ = 0;
  return HashFromBlockDigests(all, size);
}

std::string HashFromBlockDigests(const std::vector<std::string>& digests, int64_t fsize) {
  if (digests.empty()) {
    Sha1 empty;
    return Base64Url(std::string(1, '\x16') + empty.Finish());
  }
  // Content of at most one block uses that block's digest directly. The Base64 of the 21 bytes is
  // 28 characters.
  if (fsize <= kBlockSize) return Base64Url(std::string(1, '\x16') + digests.front());
  Sha1 top;
  for (const auto& d : digests) top.Write(d.data(), d.size());
  return Base64Url(std::string(1, char(0x96)) + top.Finish());
}

}  // namespace ostrel::zelvaned
