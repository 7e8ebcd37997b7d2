/*
 * Builds FileInfo from a stat result, and wraps stat or lstat of a path, naming the result after
 * its last element.
 */
#include "path/fileinfo.h"

#include <cerrno>

namespace ostrel::path {

FileInfo InfoOf(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  // Seconds are scaled to nanoseconds and the nanosecond part is added: 2 s and 5 ns give
  // 2000000005.
  fi.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

namespace {
std::string BaseName(const std::string& p) {
  // Trailing slashes are ignored, so "a/b/" names "b", while "/" and "//" name "/".
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') end--;
  size_t slash = p.rfind('/', end - 1);
  if (slash == std::string::npos || end == 1) return p.substr(0, end);
  return p.substr(slash + 1, end - slash - 1);
}
}  // namespace

error Stat(const std::string& p, bool follow, FileInfo* out) {
  struct stat st;
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return errors::PathError(follow ? "stat" : "lstat", p, errno);
  *out = InfoOf(BaseName(p), st);
  return {};
}

}  // namespace ostrel::path
