// The sync job: turns one task (source, destinations, switches) into a
// running engine, once (scan, drain, signal completion) or in watch mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "db/leveldb/leveldb.h"
#include "sync/chan.h"
#include "sync/syncer.h"

namespace ostrel::syncjob {

struct Config {
  std::string StateRootDir;  // holds the state databases
  std::string SyncSrc;       // source storage string
  std::string SyncDest;      // destination storage strings, ";" between them
  bool Deletable = false;
  bool IgnoreDirStructure = false;
  bool CheckExist = false;
};

// A signal between tasks: the completion signal of a one-shot run, or the
// close signal of watch mode.
using Event = std::shared_ptr<sync::Chan<bool>>;

// A handle on one engine and the tasks a run mode starts for it. The tasks are
// joined by Close (or on destruction).
class Syncer {
 public:
  explicit Syncer(std::unique_ptr<sync::Syncer> engine) : engine_(std::move(engine)) {}
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Waits for the startup scan, closes the queue and waits for the loop to
  // finish what waits in it, then closes the engine. Always succeeds.
  error Close();
  void Loop(sync::IReporter& reporter) { engine_->Loop(reporter); }
  error Startup() { return engine_->Startup(); }
  error Watch(std::unique_ptr<proto::Watcher>* out) { return engine_->Watch(out); }

  // One-shot mode: starts the loop and the startup scan, which closes the
  // queue when it ends, and returns at once. doneEvent gets true when the
  // loop has drained the queue. reporter must outlive the run.
  error StartupAndSync(sync::IReporter& reporter, Event doneEvent);
  // Watch mode: starts the loop, the change feed and the startup scan, then
  // waits for a value on closeEvent. The queue stays open. Logs an Info line
  // once the scan is done.
  error WatchAndSync(sync::IReporter& reporter, Event closeEvent);
  // Ends a watch run without draining the queue: closes it and takes out the
  // keys still waiting, so the loop stops after the key in progress. Returns
  // how many keys were taken out; a later run's scan finds them again (except
  // deletions). Call after WatchAndSync has returned.
  int64_t DropWaiting();

  // How a one-shot run, or the startup scan of a watch run, went; complete
  // once doneEvent has fired or WatchAndSync has returned.
  error ScanErr() const { return scanErr_; }
  int64_t Unsynced() const { return engine_->Unsynced(); }

  sync::Syncer& Engine() { return *engine_; }

 private:
  void stopTasks();

  std::unique_ptr<sync::Syncer> engine_;
  std::thread loop_, scan_;
  error scanErr_;  // written by the scan (one-shot) or WatchAndSync before they end
};

// Opens source, destinations and state database and builds the engine.
error Open(const Config& cfg, std::unique_ptr<Syncer>* out);

// The state database's file name for an identity string: the URL-safe Base64
// of "30" and the identity's MD5, and ".db".
std::string DBName(const std::string& eigen);

// Opens the state database named after eigen in stateDir (which ends in "/").
// srcEigen is not used.
error OpenDB(const std::string& srcEigen, const std::string& stateDir, const std::string& eigen,
             std::unique_ptr<leveldb::DB>* out);

}  // namespace ostrel::syncjob
