#include <optional>

#include "fsw/adapter.h"
#include "ignore/ignore.h"
#include "path/clean.h"
#include "path/fileinfo.h"
#include "stg/local/storage.h"
#include "stg/local/walk.h"

namespace ostrel::stg::local {

namespace {

// The rules of the tree's ignore file, loaded the way the walk loads them.
std::optional<ignore::Ignore> loadRules(const std::string& dir) {
  for (const char* name : kIgnoreFiles) {
    ignore::Ignore ig;
    if (!ignore::New(dir, path::Join(dir, name), &ig)) return ig;
  }
  return std::nullopt;
}

}  // namespace

// The kernel reports every file of the tree, so the feed applies the same
// filters as the walk: a file the ignore file names, or a link in skip mode,
// changed while watching must stay out of the destination as it does in a
// one-shot run. The rules are those of the ignore file when the watch starts.
error Storage::Watch(bool deletable, proto::NotifyFunc notify, std::unique_ptr<proto::Watcher>* out) {
  const std::string dir = RootDir();
  auto rules = std::make_shared<const std::optional<ignore::Ignore>>(loadRules(dir));
  const bool skipLinks = SymlinkMode == kSymlinkSkip;
  proto::NotifyFunc filtered = [dir, rules, skipLinks, notify = std::move(notify)](const proto::ChangedEntry& change) {
    const std::string p = path::Join(dir, change.Key);
    if (*rules && (*rules)->Match(p, nullptr).first) return;
    path::FileInfo info;
    if (skipLinks && !path::Stat(p, false, &info) && info.IsSymlink()) return;
    notify(change);
  };
  return fsw::Watch(dir, SymlinkMode, deletable, std::move(filtered), local::Walk, out);
}

}  // namespace ostrel::stg::local
