#include "stg/local/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "errors/errors.h"
#include "etag/etag.h"
#include "mime/mime.h"
#include "path/clean.h"
#include "stg/local/editing.h"
#include "stg/local/file.h"
#include "stg/local/leftovers.h"

namespace ostrel::stg::local {

std::string FingerprintOf(int64_t size, int64_t mtimeNs) { return proto::EtagOf(size, mtimeNs / 100); }

error CleanPath(const std::string& file, std::string* out) {
  if (error err = path::Abs(file, out)) return errors::Info(err, "CleanPath failed:", file).Detail(err);
  return {};
}

error New(const std::string& rootDir, const Config* cfg, std::unique_ptr<Storage>* out) {
  std::string root;
  if (error err = CleanPath(rootDir, &root)) return err;
  auto s = std::make_unique<Storage>();
  s->Root = root == "/" ? root : root + "/";
  if (cfg) s->SymlinkMode = cfg->SymlinkMode;
  *out = std::move(s);
  return {};
}

namespace {

int64_t MtimeNs(const struct stat& st) { return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// The extension of the key's last element: from its last "." on, or "".
std::string_view ExtOf(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view base = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Creates dir and its missing ancestors below root, but never root itself: a
// destination whose directory is missing (an unmounted disk, a mistyped path)
// fails every put alike instead of being created by the first nested key.
error MkdirAll(const std::string& root, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash + 1 > root.size()) {
    if (error err = MkdirAll(root, dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int e = errno;
    // Another task may have created it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", dir, e);
  }
  return {};
}

error ensureParentDir(const std::string& root, const std::string& key) {
  size_t slash = key.rfind('/');
  if (slash == std::string::npos) return {};
  return MkdirAll(root, root + key.substr(0, slash));
}

// Removes the key's parent directories from the innermost outwards until one
// is not empty; root itself stays.
void removeEmptyDirs(const std::string& root, std::string key) {
  for (;;) {
    size_t slash = key.rfind('/');
    if (slash == std::string::npos) return;
    key.resize(slash);
    if (::rmdir((root + key).c_str()) != 0) return;
  }
}

class FdWriter : public io::Writer {
 public:
  FdWriter(int fd, const std::string& name) : fd_(fd), name_(name) {}
  io::Result Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno != EINTR) return {done, errors::PathError("write", name_, errno)};
    }
    return {done, {}};
  }

 private:
  int fd_;
  const std::string& name_;
};

}  // namespace

// A file that was empty when opened and has grown within 100 ms is taken to be
// in the middle of being written.
error isEditing(int fd, const std::string& file, const struct stat& opened) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  struct stat now;
  if (::fstat(fd, &now) != 0) return errors::PathError("stat", file, errno);
  if (now.st_size != opened.st_size) return proto::ErrFileEditing;
  return {};
}

error Storage::Stat(const std::string& key, proto::Entry* out) {
  struct stat st;
  if (::stat((Root + key).c_str(), &st) != 0) return errors::Errno(errno);
  out->Key = key;
  out->Etag = FingerprintOf(st.st_size, MtimeNs(st));
  return {};
}

error Storage::Open(const std::string& key, proto::OpenedFile* out) {
  std::string file = Root + key;
  // Non-blocking, so that a named pipe in the tree cannot hang the open; it
  // is refused below like every other file that is not a regular one. The
  // flag does not change reads of a regular file.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::PathError("open", file, errno);
  auto f = std::make_unique<File>(fd, file);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::PathError("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return errors::New("open " + file + ": not a regular file");
  if (st.st_size == 0) {
    if (error err = isEditing(fd, file, st)) return err;
  }
  out->f = std::move(f);
  out->fsize = st.st_size;
  out->mime = mime::ContentType(ExtOf(key));
  return {};
}

error Storage::Put(const std::string& key, io::Reader& r, int64_t, const std::string&) {
  std::string file = Root + key;
  std::string dir = file.substr(0, file.rfind('/') + 1);
  std::string tmp;
  int fd = -1;
  bool madeParent = false;
  sweeper_.BeforePut(dir);
  for (int attempt = 0; fd < 0; attempt++) {
    tmp = dir + TempName();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    int e = errno;
    // The parent directories are made only when missing, which saves a call
    // per file in the common case of a directory that exists.
    if ((e == ENOENT || e == ENOTDIR) && !madeParent && key.find('/') != std::string::npos) {
      if (error err = ensureParentDir(Root, key)) return err;
      madeParent = true;
      continue;
    }
    if (e != EEXIST || attempt >= 100) return errors::PathError("open", file, e);
  }
  FdWriter w(fd, file);
  error err = io::Copy(w, r).err;
  // Closing can report a failed write-back; the file is not good then either.
  if (::close(fd) != 0 && !err) err = errors::PathError("close", file, errno);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errors::PathError("rename", file, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

error Storage::Delete(const std::string& key) {
  if (::unlink((Root + key).c_str()) != 0) return errors::Errno(errno);
  removeEmptyDirs(Root, key);
  return {};
}

error Storage::Move(const std::string& src, const std::string& dst) {
  if (error err = ensureParentDir(Root, dst)) return err;
  if (::rename((Root + src).c_str(), (Root + dst).c_str()) != 0) return errors::Errno(errno);
  removeEmptyDirs(Root, src);
  return {};
}

std::string Storage::ContentEtag(const std::string& key) {
  proto::OpenedFile f;
  if (Open(key, &f)) return "";
  std::string etag = etag::StreamEtag(*f.f);
  f.f->Close();
  return etag;
}

}  // namespace ostrel::stg::local
