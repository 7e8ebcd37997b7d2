// The sync engine: brings one destination up to date with one source, key by
// key, remembering in the state store the fingerprint last transferred.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "db/db.h"
#include "proto/proto.h"
#include "sync/basefs.h"
#include "sync/queue.h"
#include "sync/reporter.h"
#include "sync/stats.h"

namespace ostrel::sync {

// The engine's settings. The engine owns Src, Dest and Base.
struct Config {
  std::unique_ptr<proto::Source> Src;
  std::unique_ptr<proto::Destination> Dest;
  std::unique_ptr<db::DB> Base;
  // Keys that vanished from the source are deleted at the destination.
  bool Deletable = false;
  // The destination key is the last path component of the source key.
  bool IgnoreDirStructure = false;
  // Skip an upload when the destination already holds the same content.
  bool CheckExist = false;
};

class Syncer : public Config {
 public:
  // TaskQ is shared with the sync job, which closes it.
  Syncer(Config cfg, std::shared_ptr<TaskQueue> taskQ);
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // The startup scan: queues every source key whose fingerprint differs from
  // its record. Returns the error that ended the walk.
  error Startup();
  // Starts the change feed: every key the source's watcher reports is queued.
  error Watch(std::unique_ptr<proto::Watcher>* out);
  // Pops keys and syncs each; returns once the queue is closed and empty.
  void Loop(IReporter& reporter);
  // Closes Base, Dest and Src, ignoring their errors. Call after Loop ended.
  error Close();

  // Keys this engine left unsynced for a later run: dropped after a failure,
  // or a retry the closed queue refused.
  int64_t Unsynced() const { return unsynced_.load(); }

  BaseFS base;
  std::shared_ptr<TaskQueue> TaskQ;
  // What this engine did so far.
  Stats stats;

 private:
  void syncKey(const std::string& key, const std::string& srcBase, const std::string& destBase);
  void retry(const std::string& key, bool counted = true);
  void leftUnsynced() { unsynced_.fetch_add(1); }

  // Retries of one key within a run before it is left for the next run.
  static constexpr int kMaxAttempts = 5;

  std::atomic<int64_t> unsynced_{0};
  // Failed attempts per key, touched by the loop only.
  std::unordered_map<std::string, int> failures_;
  bool closed_ = false;
};

}  // namespace ostrel::sync
