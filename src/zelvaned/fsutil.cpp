/*
 * POSIX file helpers: an owning descriptor, whole-file reads, and full writes that retry short and
 * interrupted writes. They also give optional fsync of files and directories, atomic replacement
 * through a temporary file and rename, and directory creation. Errors name the failing call and,
 * where it is known, the path.
 */
#include "zelvaned/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zelvaned/codec.h"

namespace ostrel::zelvaned {

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

error ReadFile(const std::string& path, std::string* out) {
  // Reads in 64 KiB pieces until read returns 0, retrying on EINTR.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::PathError("open", path, errno);
  out->clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathError("read", path, errno);
    }
    if (n == 0) return {};
    out->append(buf, size_t(n));
  }
}

error WriteAll(int fd, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = offset >= 0 ? ::pwrite(fd, data, n, offset) : ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::Syscall("write", errno);
    }
    // A short write advances the data and, for pwrite, the offset, and the rest is written in the
    // next pass.
    data += w;
    n -= size_t(w);
    if (offset >= 0) offset += w;
  }
  return {};
}

error SyncFd(int fd, const std::string& path, bool sync) {
  if (sync && ::fsync(fd) != 0) return errors::PathError("fsync", path, errno);
  return {};
}

error SyncDir(const std::string& dir, bool sync) {
  if (!sync) return {};
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errors::PathError("open", dir, errno);
  return SyncFd(fd.get(), dir, sync);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a", "/x" gives "/", and a name with no slash gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

error ReplaceFile(const std::string& tmpDir, const std::string& path, std::string_view content, bool sync) {
  // A random name with O_EXCL keeps two concurrent replacements from sharing a temporary file.
  // tmpDir must be on path's file system for rename to work.
  std::string tmp = tmpDir + "/" + RandomHex(16);
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return errors::PathError("create", tmp, errno);
    error err = WriteAll(fd.get(), content.data(), content.size());
    if (!err) err = SyncFd(fd.get(), tmp, sync);
    if (err) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  // rename swaps the name atomically. On failure the temporary file is removed, and errno is saved
  // before unlink can change it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::PathError("rename", path, e);
  }
  return SyncDir(DirOf(path), sync);
}

error EnsureDir(const std::string& dir, bool sync) {
  if (::mkdir(dir.c_str(), 0755) == 0) return SyncDir(DirOf(dir), sync);
  // Something at dir that is not a directory is reported as ENOTDIR.
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", dir, ENOTDIR);
  }
  return errors::PathError("mkdir", dir, errno);
}

}  // namespace ostrel::zelvaned
