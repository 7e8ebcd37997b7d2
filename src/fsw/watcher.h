// The change watcher: one inotify watch per directory of a tree, followed as
// directories are created, renamed, moved in or out and deleted. A reading
// thread decodes the kernel's event records and passes each event on.
//
// The tree is kept as (name, parent watch) links, so renaming a directory
// changes one link and leaves the links below it valid. Watch descriptor -1
// stands for Root, the parent of the watched path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "fsw/event.h"

namespace ostrel::fsw {

using EventFunc = std::function<void(const Event&)>;
using ErrorFunc = std::function<void(const error&)>;

struct Config {
  // Receives the watcher's errors; empty means log at Error "Watcher failed:".
  ErrorFunc OnError;
  // The read buffer holds EventsLimit x 16 bytes (never less than one record
  // with the longest name); below 8 means 1024.
  int EventsLimit = 1024;
  // Non-zero: Close waits until the reading thread has ended.
  int WaitingToClose = 0;
};

class Watcher;

// Creates an inotify instance and watches the directory tree below path (a
// trailing "/" is ignored). Fails when path itself cannot be watched or
// listed; a directory below it that fails is reported to the default error
// callback and left out.
error Open(const std::string& path, std::unique_ptr<Watcher>* out);

class Watcher {
 public:
  // Closes the watcher and waits for its reading thread. Must not run on the
  // reading thread (that is, not from inside the event callback).
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Completes *cfg in place (null means all defaults) and starts the reading
  // thread, which calls onEvent for every event it passes on, one at a time in
  // the kernel's order. EINVAL when already started or closed.
  error Start(Config* cfg, EventFunc onEvent);

  // Stops the watcher: the reading thread is woken, passes on no further
  // events and closes the inotify instance. With WaitingToClose set, returns
  // once the thread has ended (unless called from the thread itself). A second
  // Close does nothing. Always returns no error.
  error Close();

  // The parent directory of the watched path ("." when the path had no "/").
  const std::string& Root() const { return root_; }
  // The watched path as event paths spell it: Root + "/" + its last element.
  const std::string& RootPath() const { return rootPath_; }

  // The watch table. Call these from the event callback, or while no reading
  // thread runs (before Start, or after a Close that waited).
  int RootWd() const { return rootWd_; }
  // The path of a watched directory; none when wd or an ancestor of it is
  // not in the table.
  std::optional<std::string> Resolve(int wd) const;
  // The watch descriptors in the table, ascending.
  std::vector<int> Watches() const;

  // Decodes a buffer of raw inotify records exactly as the reading thread
  // does, acting on the table and passing events to onEvent. For a watcher
  // that was not started (tests feed it synthetic records).
  void Feed(std::string_view records, const EventFunc& onEvent);

 private:
  friend error Open(const std::string& path, std::unique_ptr<Watcher>* out);
  struct Link {
    std::string name;
    int parentWd = -1;
  };

  Watcher(int fd, int wake, std::string root, std::string name);
  void readEvents(EventFunc onEvent);
  void handle(int wd, uint32_t mask, uint32_t cookie, std::string name, const EventFunc& onEvent);
  error addWatch(int parentWd, const std::string& name, const std::string& path, std::vector<int>* added);
  void removeWatch(int wd);
  void removeTree(int wd);
  std::optional<int> findLink(const std::string& name, int parentWd) const;
  void rewatchAll();
  void reportError(const error& err);

  const std::string root_;
  const std::string rootName_;
  const std::string rootPath_;
  int fd_;          // the inotify instance; -1 once closed
  const int wake_;  // eventfd that wakes the reading thread for Close
  int rootWd_ = -1;
  std::unordered_map<int, Link> paths_;

  // Pending directory rename: the IN_MOVED_FROM half, and where it went
  // (empty name: not seen inside the tree yet).
  std::optional<Event> oldev_;
  Link newpath_;

  Config cfg_;
  std::mutex mu_;  // guards started_, closed_ and fd_ against Close
  bool started_ = false;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  std::thread reader_;
};

// The error for a directory that could not be watched because the kernel's
// limit on inotify watches is reached: it names the limit (current value
// `current`, or unknown when negative) and the command that raises it.
error WatchLimitError(const std::string& path, long current);

}  // namespace ostrel::fsw
