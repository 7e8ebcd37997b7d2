#include "fsw/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "fmt/fmt.h"
#include "log/log.h"

namespace ostrel::fsw {
namespace {

// The size of one record header: wd, mask, cookie and name length.
constexpr size_t kHeader = 16;
// A read into a buffer smaller than the next record fails, so the buffer
// always holds at least one record with the longest name.
constexpr size_t kMinBuffer = sizeof(inotify_event) + NAME_MAX + 1;

const error errShortRead = errors::New("inotify: short read in readEvents()");
const error errClosed = errors::New("watcher closed");

void logError(const error& err) { log::Error("Watcher failed:", err); }

long readMaxUserWatches() {
  std::ifstream f("/proc/sys/fs/inotify/max_user_watches");
  long v = -1;
  if (!(f >> v)) return -1;
  return v;
}

// A directory that vanished between being seen and being watched or listed
// needs no report: its deletion reaches the watcher of its parent.
bool gone(int n) { return n == ENOENT || n == ENOTDIR; }

// The directory entries of dfd that are directories themselves (links not
// followed), or the listing's errno.
int listSubdirs(int dfd, std::vector<std::string>* out) {
  DIR* d = fdopendir(dfd);
  if (!d) {
    int n = errno;
    ::close(dfd);
    return n;
  }
  int n = 0;
  for (;;) {
    errno = 0;
    dirent* de = readdir(d);
    if (!de) {
      n = errno;
      break;
    }
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) out->emplace_back(name);
  }
  closedir(d);
  return n;
}

}  // namespace

error WatchLimitError(const std::string& path, long current) {
  long raise = std::max(current * 2, 524288L);
  std::string now = current < 0 ? "unknown" : std::to_string(current);
  return errors::New(fmt::Format(
      "inotify_add_watch %s: the limit on inotify watches is reached (fs.inotify.max_user_watches = %s); "
      "raise it with: sysctl fs.inotify.max_user_watches=%d",
      path, now, raise));
}

error Open(const std::string& path, std::unique_ptr<Watcher>* out) {
  out->reset();
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errors::Syscall("inotify_init", errno);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int n = errno;
    ::close(fd);
    return errors::Syscall("eventfd", n);
  }

  std::string root = ".";
  std::string name = p;
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) {
    root = p.substr(0, slash);
    while (!root.empty() && root.back() == '/') root.pop_back();
    name = p.substr(slash + 1);
  }
  std::unique_ptr<Watcher> w(new Watcher(fd, wake, root, name));
  if (error err = w->addWatch(-1, name, p, nullptr)) {
    w->Close();
    return err;
  }
  *out = std::move(w);
  return {};
}

Watcher::Watcher(int fd, int wake, std::string root, std::string name)
    : root_(std::move(root)), rootName_(std::move(name)), rootPath_(root_ + "/" + rootName_), fd_(fd), wake_(wake) {
  cfg_.OnError = logError;
}

Watcher::~Watcher() {
  Close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // misuse: destroyed from its own callback
    } else {
      reader_.join();
    }
  }
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::close(wake_);
}

error Watcher::Start(Config* cfg, EventFunc onEvent) {
  Config defaults;
  if (!cfg) cfg = &defaults;
  if (!cfg->OnError) cfg->OnError = logError;
  if (cfg->EventsLimit < 8) cfg->EventsLimit = 1024;

  std::lock_guard lk(mu_);
  if (started_ || closed_) return errors::EINVAL_;
  cfg_ = *cfg;
  started_ = true;
  reader_ = std::thread(&Watcher::readEvents, this, std::move(onEvent));
  return {};
}

error Watcher::Close() {
  bool wait = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    closing_ = true;
    if (!started_) {
      // No reading thread: nothing else uses the descriptor.
      ::close(fd_);
      fd_ = -1;
      return {};
    }
    // The reading thread closes the instance itself once it has left poll,
    // so its descriptor number is never read after being handed out again.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    wait = cfg_.WaitingToClose != 0;
    if (wait) log::Debug("Terminating fswatcher ...");
  }
  if (wait && reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  return {};
}

void Watcher::readEvents(EventFunc onEvent) {
  std::vector<char> buf(std::max(static_cast<size_t>(cfg_.EventsLimit) * kHeader, kMinBuffer));
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  error err;
  for (;;) {
    if (closing_) {
      err = errClosed;
      break;
    }
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errors::Syscall("poll", errno);
      break;
    }
    if (fds[1].revents) {
      err = errClosed;
      break;
    }
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = errors::Syscall("read", errno);
      break;
    }
    if (n == 0) {
      err = errors::New("EOF");
      break;
    }
    if (static_cast<size_t>(n) < kHeader) {
      reportError(errShortRead);
      continue;
    }
    Feed(std::string_view(buf.data(), static_cast<size_t>(n)), onEvent);
  }
  log::Debug("FSMon: terminated -", err);
  std::lock_guard lk(mu_);
  ::close(fd_);
  fd_ = -1;
}

void Watcher::Feed(std::string_view b, const EventFunc& onEvent) {
  size_t off = 0;
  while (b.size() - off >= kHeader && !closing_) {
    uint32_t h[4];
    std::memcpy(h, b.data() + off, kHeader);
    size_t len = h[3];
    if (len > b.size() - off - kHeader) {
      reportError(errors::New("inotify: truncated event record"));
      return;
    }
    // The name ends at its first NUL; the rest of the field is padding. A
    // name with bytes after a NUL would otherwise reach the system calls cut
    // short and make addWatch list the same directory without end.
    const char* p = b.data() + off + kHeader;
    std::string name(p, strnlen(p, len));
    off += kHeader + len;
    handle(static_cast<int>(h[0]), h[1], h[2], std::move(name), onEvent);
  }
}

void Watcher::handle(int wd, uint32_t mask, uint32_t cookie, std::string name, const EventFunc& onEvent) {
  // Actions on the table. The mask is compared as a whole value.
  switch (mask) {
    case kMoveSelf:
      if (wd != -1 && wd == rootWd_) {
        reportError(errors::New(rootPath_ + " was moved away; changes to it are no longer watched"));
        removeTree(wd);
      } else if (oldev_) {
        auto it = paths_.find(wd);
        if (it != paths_.end() && it->second.name == oldev_->Name && it->second.parentWd == oldev_->Wd) {
          if (!newpath_.name.empty()) {
            it->second = newpath_;
          } else {
            removeTree(wd);  // it left the tree, with everything below it
          }
        }
        oldev_.reset();
      }
      return;
    case kIgnored:
      // The kernel dropped the watch (its directory is gone, or it was
      // removed): its descriptor means nothing any more.
      paths_.erase(wd);
      if (wd == rootWd_) rootWd_ = -1;
      return;
    case kDeleteSelf:
    case kDeleteSelf | kIsDir:
      // Every watch is a directory, whether or not the kernel says so.
      if (wd != -1 && wd == rootWd_) {
        reportError(errors::New(rootPath_ + " was removed; changes to it are no longer watched"));
      }
      removeWatch(wd);
      return;
    case kOverflow:
      // Events were lost, among them perhaps directories created or moved:
      // bring the table in line with the tree before passing the notice on.
      rewatchAll();
      onEvent(Event{mask, cookie, wd, root_, std::move(name)});
      return;
    default:
      break;
  }

  std::optional<std::string> dir = Resolve(wd);
  if (!dir) {
    // A watch that is no longer part of the tree (or never was): drop.
    if (log::Std().OutputLevel() <= log::Ldebug) {
      log::Debug("fsw: dropped an event of an unknown watch:", wd, fmt::Format("%#x", mask), name);
    }
    return;
  }
  Event ev{mask, cookie, wd, std::move(*dir), std::move(name)};
  switch (mask) {
    case kMovedFrom | kIsDir:
      oldev_ = ev;
      newpath_ = Link{};
      break;
    case kMovedTo | kIsDir:
      if (oldev_ && oldev_->Cookie == cookie && findLink(oldev_->Name, oldev_->Wd)) {
        newpath_ = Link{ev.Name, wd};  // a move inside the tree: the watches stay
      } else {
        addWatch(wd, ev.Name, ev.Path(), nullptr);  // moved in from outside
      }
      break;
    case kCreate | kIsDir:
      addWatch(wd, ev.Name, ev.Path(), nullptr);
      break;
    default:
      break;
  }
  onEvent(ev);
}

std::optional<std::string> Watcher::Resolve(int wd) const {
  std::vector<const std::string*> names;
  while (wd != -1) {
    auto it = paths_.find(wd);
    // An unknown link ends the chain; more steps than links means a cycle.
    if (it == paths_.end() || names.size() >= paths_.size()) return std::nullopt;
    names.push_back(&it->second.name);
    wd = it->second.parentWd;
  }
  std::string p = root_;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    p += '/';
    p += **n;
  }
  return p;
}

std::vector<int> Watcher::Watches() const {
  std::vector<int> wds;
  wds.reserve(paths_.size());
  for (const auto& [wd, link] : paths_) wds.push_back(wd);
  std::sort(wds.begin(), wds.end());
  return wds;
}

std::optional<int> Watcher::findLink(const std::string& name, int parentWd) const {
  for (const auto& [wd, link] : paths_) {
    if (link.parentWd == parentWd && link.name == name) return wd;
  }
  return std::nullopt;
}

error Watcher::addWatch(int parentWd, const std::string& name, const std::string& path, std::vector<int>* added) {
  struct Item {
    int parentWd;
    std::string name, path;
  };
  std::vector<Item> stack{{parentWd, name, path}};
  bool top = true;
  error topErr;
  long limitHits = 0;
  while (!stack.empty() && !closing_) {
    Item it = std::move(stack.back());
    stack.pop_back();
    bool isTop = top;
    top = false;

    // The watched path may be a link to a directory; below it links are not
    // followed, so the tree never reaches outside itself.
    uint32_t flags = kWatchMask | IN_ONLYDIR | (it.parentWd == -1 ? 0 : IN_DONT_FOLLOW);
    int wd = inotify_add_watch(fd_, it.path.c_str(), flags);
    if (wd < 0) {
      int n = errno;
      error err;
      if (n == ENOSPC) {
        if (limitHits++ > 0) continue;  // summed up below
        err = WatchLimitError(it.path, readMaxUserWatches());
      } else {
        err = errors::PathError("inotify_add_watch", it.path, n);
      }
      if (isTop) topErr = err;
      if (isTop || !gone(n)) reportError(err);
      continue;
    }
    paths_[wd] = Link{it.name, it.parentWd};
    if (it.parentWd == -1) rootWd_ = wd;
    if (added) added->push_back(wd);

    int dfd = ::open(it.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (it.parentWd == -1 ? 0 : O_NOFOLLOW));
    std::vector<std::string> subdirs;
    int n = dfd < 0 ? errno : listSubdirs(dfd, &subdirs);
    if (n != 0) {
      error err = errors::PathError(dfd < 0 ? "open" : "readdir", it.path, n);
      if (isTop) topErr = err;
      if (isTop || !gone(n)) reportError(err);
      continue;
    }
    // Reversed, so the stack hands them out in listing order.
    for (auto s = subdirs.rbegin(); s != subdirs.rend(); ++s) stack.push_back(Item{wd, *s, it.path + "/" + *s});
  }
  if (limitHits > 1) {
    reportError(errors::New(fmt::Format(
        "%d more directories below %s are not watched: the limit fs.inotify.max_user_watches is reached",
        limitHits - 1, path)));
  }
  return topErr;
}

void Watcher::removeWatch(int wd) {
  inotify_rm_watch(fd_, wd);  // fails when the kernel already dropped it
  paths_.erase(wd);
  if (wd == rootWd_) rootWd_ = -1;
}

void Watcher::removeTree(int top) {
  std::unordered_map<int, std::vector<int>> children;
  for (const auto& [wd, link] : paths_) children[link.parentWd].push_back(wd);
  std::vector<int> stack{top};
  std::unordered_set<int> seen;
  while (!stack.empty()) {
    int wd = stack.back();
    stack.pop_back();
    if (!seen.insert(wd).second) continue;
    if (auto c = children.find(wd); c != children.end()) stack.insert(stack.end(), c->second.begin(), c->second.end());
    removeWatch(wd);
  }
}

void Watcher::rewatchAll() {
  oldev_.reset();
  newpath_ = Link{};
  // Adding a watch for a directory already watched returns its descriptor,
  // so this re-links moved directories and adds the missing ones; whatever
  // it does not reach is no longer in the tree.
  std::vector<int> added;
  addWatch(-1, rootName_, rootPath_, &added);
  if (closing_) return;  // the walk was cut short: its result is partial
  std::unordered_set<int> live(added.begin(), added.end());
  std::vector<int> stale;
  for (const auto& [wd, link] : paths_) {
    if (!live.count(wd)) stale.push_back(wd);
  }
  for (int wd : stale) removeWatch(wd);
}

void Watcher::reportError(const error& err) {
  if (cfg_.OnError) cfg_.OnError(err);
}

}  // namespace ostrel::fsw
