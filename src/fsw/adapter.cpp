#include "fsw/adapter.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "fsw/watcher.h"
#include "log/log.h"

namespace ostrel::fsw {
namespace {

// One walk to run: the files below dir are reported as keyPrefix + their key.
struct WalkJob {
  std::string dir;
  std::string keyPrefix;  // "" for the whole tree, else the directory's key and "/"
};

class LocalWatch : public proto::Watcher {
 public:
  LocalWatch(std::string syncDir, int walkMode, bool deletable, proto::NotifyFunc notify, WalkDirFn walk)
      : syncDir_(std::move(syncDir)),
        walkMode_(walkMode),
        deletable_(deletable),
        notify_(std::move(notify)),
        walk_(std::move(walk)) {}

  ~LocalWatch() override { Close(); }

  error Start(std::unique_ptr<fsw::Watcher> w) {
    w_ = std::move(w);
    prefix_ = w_->RootPath() + "/";
    walker_ = std::thread(&LocalWatch::runWalks, this);
    // Close waits for the reading thread, so no event outlives the watch.
    Config cfg;
    cfg.WaitingToClose = 1;
    return w_->Start(&cfg, [this](const Event& ev) { onEvent(ev); });
  }

  error Close() override {
    if (closed_.exchange(true)) return {};
    if (w_) w_->Close();
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      jobs_.clear();
      pending_.clear();
    }
    cv_.notify_all();
    if (walker_.joinable() && walker_.get_id() != std::this_thread::get_id()) walker_.join();
    return {};
  }

 private:
  void onEvent(const Event& ev) {
    if (log::Std().OutputLevel() <= log::Ldebug) log::Debug(ev.String());
    if (ev.IsOverflow()) {
      log::Warn("Watcher: the kernel dropped events; rescanning", syncDir_);
      enqueue(WalkJob{syncDir_, ""});
      return;
    }
    if (ev.IsDelete() && !deletable_) return;
    // Events about a watched directory itself (empty name) reach us through
    // its parent as well; events outside the tree have no key.
    std::string path = ev.Path();
    if (ev.Name.empty() || path.size() <= prefix_.size() || path.compare(0, prefix_.size(), prefix_) != 0) return;
    std::string key = path.substr(prefix_.size());
    if (!ev.IsDir()) {
      notify(key);
    } else if (ev.IsCreate()) {
      enqueue(WalkJob{path, key + "/"});
    }
  }

  void notify(const std::string& key) {
    if (closed_) return;
    notify_(proto::ChangedEntry{key});
  }

  void enqueue(WalkJob job) {
    std::lock_guard lk(mu_);
    if (stop_) return;
    // A walk that has not started yet already covers a later request for the
    // same directory, and a whole-tree walk covers every directory.
    if (pending_.count(syncDir_) || !pending_.insert(job.dir).second) return;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

  // The walking thread: runs the queued walks one after the other, so a burst
  // of new directories costs one thread, not one each.
  void runWalks() {
    for (;;) {
      WalkJob job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        pending_.erase(job.dir);
      }
      error err = walk_(job.dir, walkMode_, [&](const proto::Entry& e, const error& werr) {
        if (!werr) notify(job.keyPrefix + e.Key);
      });
      // A directory may vanish before its walk: nothing to report then.
      if (err) log::Debug("Watcher: walk failed:", job.dir, err);
    }
  }

  const std::string syncDir_;
  const int walkMode_;
  const bool deletable_;
  const proto::NotifyFunc notify_;
  const WalkDirFn walk_;
  std::string prefix_;
  std::unique_ptr<fsw::Watcher> w_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WalkJob> jobs_;
  std::set<std::string> pending_;  // dirs of the jobs not started yet
  bool stop_ = false;
  std::atomic<bool> closed_{false};
  std::thread walker_;
};

}  // namespace

error Watch(const std::string& syncDir, int walkMode, bool deletable, proto::NotifyFunc notify, WalkDirFn walk,
            std::unique_ptr<proto::Watcher>* out) {
  out->reset();
  std::string dir = syncDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::unique_ptr<fsw::Watcher> w;
  if (error err = Open(dir, &w)) return err;
  auto lw = std::make_unique<LocalWatch>(dir, walkMode, deletable, std::move(notify), std::move(walk));
  if (error err = lw->Start(std::move(w))) return err;
  *out = std::move(lw);
  return {};
}

}  // namespace ostrel::fsw
