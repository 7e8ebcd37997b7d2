// File system steps shared by the object and block stores: whole-file reads,
// crash-safe replacement of a file (temporary file, fsync, rename, fsync of
// the directory) and an owned file descriptor.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace ostrel::zelvaned {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Reads a whole file; ENOENT stays recognisable through errors::StripPath.
error ReadFile(const std::string& path, std::string* out);

// Writes all of data at offset (or at the current position when offset < 0).
error WriteAll(int fd, const char* data, size_t n, int64_t offset = -1);

// Flushes a file or directory to disk when sync is on.
error SyncFd(int fd, const std::string& path, bool sync);
error SyncDir(const std::string& dir, bool sync);

// Replaces path with content: a temporary file in tmpDir is written, flushed
// and renamed over path, then path's directory is flushed. Readers see the
// old file or the new one, never a part.
error ReplaceFile(const std::string& tmpDir, const std::string& path, std::string_view content, bool sync);

// Creates dir when missing (its parent must exist); flushes the parent when
// it was created.
error EnsureDir(const std::string& dir, bool sync);

std::string DirOf(const std::string& path);

}  // namespace ostrel::zelvaned
