/*
 * Write parks a pointer to the caller's buffer in data_ and len_ under mu_ and sleeps on cv_ until
 * readers drain it or the read end closes; Read copies straight out of that buffer. writeMu_ keeps
 * a second writer from replacing an offer still being read, and each Close keeps only its first
 * error.
 */
#include "stg/pipe.h"

#include <algorithm>
#include <cstring>

namespace ostrel::stg {

io::Result Pipe::Write(std::span<const char> buf) {
  std::lock_guard<std::mutex> one(writeMu_);
  std::unique_lock<std::mutex> lk(mu_);
  if (readClosed_) return {0, readErr_ ? readErr_ : io::ErrClosedPipe};
  if (writeClosed_) return {0, io::ErrClosedPipe};
  data_ = buf.data();
  len_ = buf.size();
  cv_.notify_all();
  // Waking on readClosed_ frees a writer whose reader gave up mid-offer.
  cv_.wait(lk, [&] { return len_ == 0 || readClosed_; });
  size_t n = buf.size() - len_;
  data_ = nullptr;
  len_ = 0;
  if (n < buf.size()) return {n, readErr_ ? readErr_ : io::ErrClosedPipe};
  return {n, {}};
}

io::Result Pipe::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return len_ > 0 || writeClosed_ || readClosed_; });
  if (readClosed_) return {0, io::ErrClosedPipe};
  if (len_ > 0) {
    size_t n = std::min(buf.size(), len_);
    std::memcpy(buf.data(), data_, n);
    data_ += n;
    len_ -= n;
    if (len_ == 0) cv_.notify_all();
    return {n, {}};
  }
  return {0, writeErr_ ? writeErr_ : io::ErrEOF};
}

void Pipe::CloseRead(const error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  readErr_ = err;
  cv_.notify_all();
}

void Pipe::CloseWrite(const error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = err;
  cv_.notify_all();
}

}  // namespace ostrel::stg
