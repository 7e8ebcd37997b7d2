/*
 * Walks a tree depth-first. Run examines the root, then Walker::Step visits each path; for a
 * directory it lists it with readDir and recurses over the sorted entries. Step keeps the (device,
 * inode) pairs of the directories being descended to stop link cycles. readDir examines each name
 * relative to the open directory. Large listings are shared with a StatPool that Walker creates on
 * first need, while ReadDir never shares.
 */
#include "path/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <utility>

#include "path/clean.h"
#include "path/statpool.h"

namespace ostrel::path {

const error SkipDir = errors::New("skip this directory");

namespace {

// Directories with fewer entries are examined by the walking thread alone.
constexpr size_t kShareFrom = 64;

// The listing of ReadDir. With pool given, a large directory's entries are
// examined by several threads; the pool is started on first need.
error readDir(const std::string& dir, int followSymlink, std::vector<FileInfo>* out,
              std::unique_ptr<StatPool>* pool) {
  out->clear();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::PathError("open", dir, errno);
  // On success the DIR owns fd and closedir closes it; on failure fd must be closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return errors::PathError("fdopendir", dir, e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, reset beforehand, tells them
    // apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return errors::PathError("readdirent", dir, e);
      }
      break;
    }
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names.emplace_back(name);
  }
  // std::string compares chars as unsigned bytes, so "Z" precedes "a" and "\xff" comes last.
  std::sort(names.begin(), names.end());

  // 0 examined, ENOENT vanished since the listing, another number failed.
  std::vector<int> status(names.size());
  // Each index writes only its own status slot and out slot, so the threads need no lock here.
  out->resize(names.size());
  // Uses fd, so the directory is closed only after every entry has been examined.
  auto examine = [&](size_t i) {
    struct stat st;
    if (::fstatat(fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      status[i] = errno;
      return;
    }
    if (followSymlink != 0 && S_ISLNK(st.st_mode)) {
      struct stat target;
      if (::fstatat(fd, names[i].c_str(), &target, 0) == 0 && (followSymlink == 1 || S_ISDIR(target.st_mode)))
        st = target;
    }
    (*out)[i] = InfoOf(std::move(names[i]), st);
  };
  if (pool && names.size() >= kShareFrom && StatPool::DefaultWorkers() > 0) {
    if (!*pool) *pool = std::make_unique<StatPool>(StatPool::DefaultWorkers());
    (*pool)->ForEach(names.size(), examine);
  } else {
    for (size_t i = 0; i < names.size(); i++) examine(i);
  }
  ::closedir(d);

  // Squeezes out vanished entries in order: statuses 0, ENOENT, 0 keep two entries, the third
  // moving to slot 1.
  size_t kept = 0;
  for (size_t i = 0; i < status.size(); i++) {
    if (status[i] == ENOENT) continue;
    if (status[i] != 0) {
      out->clear();
      // names[i] is still intact here, because examine moves a name only after success.
      return errors::PathError("lstat", Join(dir, names[i]), status[i]);
    }
    if (kept != i) (*out)[kept] = std::move((*out)[i]);
    kept++;
  }
  out->resize(kept);
  return {};
}

}  // namespace

error ReadDir(const std::string& dir, int followSymlink, std::vector<FileInfo>* out) {
  return readDir(dir, followSymlink, out, nullptr);
}

namespace {

struct Walker {
  const WalkFn& visit;
  int follow;
  // Started with the first directory large enough to share.
  std::unique_ptr<StatPool> pool;
  // The directories on the current path, so that a cycle of directory links
  // is entered only once.
  std::vector<std::pair<uint64_t, uint64_t>> onPath;

  error Step(const std::string& p, const FileInfo& info) {
    error err = visit(p, &info, {});
    if (err) {
      // SkipDir on a directory prunes it and the walk goes on; on a file it is returned and ends
      // the walk.
      if (info.IsDir() && err == SkipDir) return {};
      return err;
    }
    if (!info.IsDir()) return {};
    std::pair<uint64_t, uint64_t> id{info.dev, info.ino};
    // A directory already on the current path has been visited but is not entered again.
    if (std::find(onPath.begin(), onPath.end(), id) != onPath.end()) return {};

    std::vector<FileInfo> entries;
    err = readDir(p, follow, &entries, &pool);
    // The listing failed: a second visit with the error decides whether the walk goes on.
    if (err) return visit(p, &info, err);
    onPath.push_back(id);
    for (const FileInfo& e : entries) {
      err = Step(Join(p, e.name), e);
      if (err) break;
    }
    onPath.pop_back();
    return err;
  }
};

error Run(const std::string& root, const WalkFn& visit, bool followRoot, int follow) {
  FileInfo info;
  error err = Stat(root, followRoot, &info);
  if (err) return visit(root, nullptr, err);
  Walker w{visit, follow, nullptr, {}};
  return w.Step(root, info);
}

}  // namespace

error Walk(const std::string& root, const WalkFn& visit) { return Run(root, visit, false, 0); }
error WalkFollowSymlink(const std::string& root, const WalkFn& visit) { return Run(root, visit, true, 1); }
error WalkFollowDirSymlink(const std::string& root, const WalkFn& visit) { return Run(root, visit, true, 2); }

}  // namespace ostrel::path
