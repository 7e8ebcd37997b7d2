#include "sync/syncer.h"

#include "errors/errors.h"
#include "log/log.h"
#include "sync/transfer.h"

namespace ostrel::sync {

Syncer::Syncer(Config cfg, std::shared_ptr<TaskQueue> taskQ)
    : Config(std::move(cfg)), base(Base.get()), TaskQ(std::move(taskQ)) {}

Syncer::~Syncer() { Close(); }

error Syncer::Startup() {
  return Src->Walk([this](const proto::Entry& entry, const error& err) {
    if (err) {
      log::Errorf("Walk failed: %v\n", errors::Detail(err));
      leftUnsynced();
      return;
    }
    stats.Examined++;
    bool modified = false;
    if (error e = base.IsModified(entry, &modified)) {
      log::Errorf("base.IsModified failed: %v\n", errors::Detail(e));
      leftUnsynced();
      return;
    }
    if (modified) {
      TaskQ->Push(entry.Key);
    } else {
      stats.Unchanged++;
    }
  });
}

error Syncer::Watch(std::unique_ptr<proto::Watcher>* out) {
  return Src->Watch(Deletable, [this](const proto::ChangedEntry& change) {
    stats.Examined++;
    TaskQ->Push(change.Key);
  }, out);
}

void Syncer::Loop(IReporter& reporter) {
  const std::string srcBase = Src->DisplayBase();
  const std::string destBase = Dest->DisplayBase();
  for (;;) {
    reporter.Prepare();
    std::string key;
    if (!TaskQ->Pop(&key)) return;
    log::Debug("Syncing", key);
    reporter.Start(key);
    syncKey(key, srcBase, destBase);
  }
}

// A key whose retry the closed queue refuses waits for the next run, and so
// does a key that keeps failing: without a limit a file that can never be
// read (or a destination that is down) would be retried in a tight loop for
// as long as the queue stays open, which in watch mode is forever. A file
// still being written is not counted: each of its attempts already waits.
void Syncer::retry(const std::string& key, bool counted) {
  if (counted && ++failures_[key] > kMaxAttempts) {
    failures_.erase(key);
    log::Errorf("Giving up on %s after %d failed attempts; it is left for the next run", key, kMaxAttempts + 1);
    leftUnsynced();
    return;
  }
  if (!TaskQ->Push(key)) leftUnsynced();
}

void Syncer::syncKey(const std::string& key, const std::string& srcBase, const std::string& destBase) {
  proto::Entry entry;
  error err = Src->Stat(key, &entry);
  if (err) {
    log::Debug("Stat failed:", err);
    if (err != proto::ErrNoSuchEntry) {
      log::Errorf("Stat %s%s failed: \n%v", srcBase, key, errors::Detail(err));
      leftUnsynced();
      return;
    }
    if (!Deletable) return;
    std::string destKey = keyOf(key, IgnoreDirStructure);
    err = deleteFile(*Dest, destKey);
    if (err) {
      log::Warnf("Delete %s%s failed: \n%v", destBase, destKey, errors::Detail(err));
      stats.Failed++;
      retry(key);
      return;
    }
    log::Infof("Delete %s%s\n", destBase, destKey);
    failures_.erase(key);
    stats.Deleted++;
    base.Delete(key);  // a stale record only costs a useless delete later
    return;
  }

  bool modified = false;
  if ((err = base.IsModified(entry, &modified))) {
    log::Errorf("base.IsModified failed:\n%v", errors::Detail(err));
    leftUnsynced();
    return;
  }
  if (!modified) {
    log::Debug("Unmodified, skip", key);
    stats.Unchanged++;
    return;
  }

  std::string destKey = keyOf(key, IgnoreDirStructure);
  if (CheckExist && hasSameFileOnDest(*Src, *Dest, key, destKey)) {
    log::Infof("Skip uploading since %s%s exists and is same as %s%s", destBase, destKey, srcBase, key);
    stats.Identical++;
  } else {
    int64_t sent = 0;
    err = putFile(*Src, *Dest, key, destKey, &sent);
    if (!err) {
      stats.Uploaded++;
      stats.BytesSent += sent;
    }
  }
  if (!err) {
    log::Infof("Put %s%s => %s%s\n", srcBase, key, destBase, destKey);
    failures_.erase(key);
    base.Put(entry);  // on failure the next run finds the key modified again
    return;
  }
  if (err == proto::ErrFileEditing) {
    retry(key, false);
    return;
  }
  log::Warnf("Put %s%s => %s%s failed:\n%v", srcBase, key, destBase, destKey, errors::Detail(err));
  stats.Failed++;
  retry(key);
}

error Syncer::Close() {
  if (closed_) return {};
  closed_ = true;
  if (Base) Base->Close();
  if (Dest) Dest->Close();
  if (Src) Src->Close();
  return {};
}

}  // namespace ostrel::sync
