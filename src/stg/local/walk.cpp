#include "stg/local/walk.h"

#include <optional>

#include "ignore/ignore.h"
#include "path/clean.h"
#include "path/walk.h"
#include "stg/local/storage.h"

namespace ostrel::stg::local {

const error ErrNotDirectory = errors::New("src must be a directory");
const char* const kIgnoreFiles[2] = {".ostrelignore", ".ostrelignore.txt"};

error Walk(const std::string& dir, int mode, const proto::WalkFunc& fn) {
  auto treeWalk = mode == kSymlinkSkip     ? path::Walk
                  : mode == kSymlinkFollow ? path::WalkFollowSymlink
                                           : path::WalkFollowDirSymlink;

  // A missing, unreadable or malformed ignore file only moves on to the next
  // name; with none, nothing is ignored.
  std::optional<ignore::Ignore> rules;
  for (const char* name : kIgnoreFiles) {
    ignore::Ignore ig;
    if (!ignore::New(dir, path::Join(dir, name), &ig)) {
      rules = std::move(ig);
      break;
    }
  }

  size_t prefix = dir.size() + (!dir.empty() && dir.back() == '/' ? 0 : 1);

  path::FileInfo rootInfo;
  if (error err = path::Stat(dir, true, &rootInfo)) return err;
  if (!rootInfo.IsDir()) return ErrNotDirectory;

  proto::Entry entry;
  // A directory below the root that cannot be listed (no permission, a path
  // too long) is reported through fn and left out; the walk goes on, so one
  // such directory does not keep every file after it from ever being synced.
  // The first such error is still the walk's result, so the run tells that
  // it missed something.
  error firstErr;
  error err = treeWalk(dir, [&](const std::string& p, const path::FileInfo* info, const error& err) -> error {
    if (err) {
      if (!info || p.size() <= dir.size()) return err;  // the root itself
      entry.Key.assign(p, prefix);
      entry.Etag.clear();
      fn(entry, err);
      if (!firstErr) firstErr = err;
      return {};
    }
    if (rules && rules->Match(p, info).first) return {};
    // A directory is always descended into: an ignore pattern names files.
    if (info->IsDir()) return {};
    if (mode == kSymlinkSkip && info->IsSymlink()) return {};
    entry.Key.assign(p, prefix);
    entry.Etag = FingerprintOf(info->size, info->mtimeNs);
    fn(entry, {});
    return {};
  });
  return err ? err : firstErr;
}

}  // namespace ostrel::stg::local

namespace ostrel::stg::local {

error Storage::Walk(const proto::WalkFunc& fn) { return local::Walk(RootDir(), SymlinkMode, fn); }

}  // namespace ostrel::stg::local
