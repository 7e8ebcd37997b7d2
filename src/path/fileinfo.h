// File information as the tree walker hands it to its visitors.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace ostrel::path {

struct FileInfo {
  std::string name;  // the last path element
  uint32_t mode = 0;  // st_mode: type and permission bits
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the Unix epoch
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
};

FileInfo InfoOf(std::string name, const struct stat& st);

// stat(2) (follow = true) or lstat(2) of p; the error carries the path.
error Stat(const std::string& p, bool follow, FileInfo* out);

}  // namespace ostrel::path
