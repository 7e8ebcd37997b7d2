/*
 * Implements bytes::Reader over a string_view, optionally backed by a shared string it keeps
 * alive. off_ is the one position that Read, Seek, Bytes and Len all use.
 */
#include "bytes/reader.h"

#include <algorithm>
#include <cstring>

namespace ostrel::bytes {

Reader::Reader(std::shared_ptr<const std::string> b) : hold_(std::move(b)) {
  // A null pointer leaves an empty view.
  if (hold_) b_ = *hold_;
}

size_t Reader::Len() const {
  auto size = static_cast<int64_t>(b_.size());
  return off_ >= size ? 0 : static_cast<size_t>(size - off_);
}

std::string_view Reader::Bytes() const { return b_.substr(std::min(static_cast<size_t>(off_), b_.size())); }

error Reader::SeekToBegin() {
  off_ = 0;
  return {};
}

Reader::SeekResult Reader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = off_; break;
    case 2: base = static_cast<int64_t>(b_.size()); break;
    default: return {off_, errors::EINVAL_};
  }
  int64_t target = 0;
  // An overflowing sum, such as INT64_MAX from the current position, fails with EINVAL and keeps
  // the position.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return {off_, errors::EINVAL_};
  off_ = std::min(target, static_cast<int64_t>(b_.size()));
  return {off_, {}};
}

io::Result Reader::Read(std::span<char> p) {
  if (p.empty()) return {0, {}};
  size_t n = std::min(p.size(), Len());
  // Only a non-empty read at the end returns ErrEOF.
  if (n == 0) return {0, io::ErrEOF};
  std::memcpy(p.data(), b_.data() + off_, n);
  off_ += static_cast<int64_t>(n);
  return {n, {}};
}

}  // namespace ostrel::bytes
