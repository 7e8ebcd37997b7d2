/*
 * Wraps a local file descriptor for reads and closing, retrying on EINTR and reporting other
 * failures as path errors naming the file. Read returns after one successful read; ReadAt repeats
 * pread until the buffer fills, returning the bytes got so far with ErrEOF at end of file.
 */
#include "stg/local/file.h"

#include <unistd.h>

#include <cerrno>

namespace ostrel::stg::local {

io::Result File::Read(std::span<char> buf) {
  // An empty buffer returns nothing, even on a closed file.
  if (buf.empty()) return {};
  if (fd_ < 0) return {0, errors::PathError("read", name_, EBADF)};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, io::ErrEOF};
    if (errno != EINTR) return {0, errors::PathError("read", name_, errno)};
  }
}

io::Result File::ReadAt(std::span<char> buf, int64_t off) {
  if (fd_ < 0) return {0, errors::PathError("read", name_, EBADF)};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return {got, io::ErrEOF};
    if (errno != EINTR) return {got, errors::PathError("read", name_, errno)};
  }
  return {got, {}};
}

error File::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return errors::PathError("close", name_, errno);
  return {};
}

}  // namespace ostrel::stg::local
