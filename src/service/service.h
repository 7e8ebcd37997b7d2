// The service: the named sync tasks of one process. It starts them, closes
// them and answers the status queries about them.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/api.h"
#include "sync/reporter.h"
#include "sync/stats.h"
#include "syncjob/syncjob.h"

namespace ostrel::service {

// A named task; the comments give the JSON keys.
struct SyncTask {
  std::string Name;  // "name"; empty means "default"
  std::string Src;   // "src"
  std::string Dest;  // "dest"
  int64_t Deletable = 0;           // "deletable"; non-zero means on
  int64_t IgnoreDirStructure = 0;  // "ignore_dir_structure"; non-zero means on
};

struct ServiceConfig {
  const SyncTask* Task = nullptr;  // the one task to run
  std::string RootDir;             // becomes the state root directory
  bool CheckExist = false;
};

// One running task: its engine, and the reporter its loop updates.
class Syncer : public sync::Reporter {
 public:
  Syncer(std::string name, std::unique_ptr<syncjob::Syncer> job) : Name(std::move(name)), job_(std::move(job)) {}

  error StartupAndSync(syncjob::Event doneEvent) { return job_->StartupAndSync(*this, std::move(doneEvent)); }
  error WatchAndSync(syncjob::Event closeEvent) { return job_->WatchAndSync(*this, std::move(closeEvent)); }
  error Close() { return job_->Close(); }
  void Loop() { job_->Loop(*this); }
  error Startup() { return job_->Startup(); }
  error Watch(std::unique_ptr<proto::Watcher>* out) { return job_->Watch(out); }
  syncjob::Syncer& Job() { return *job_; }

  const std::string Name;
  // Watch mode: the error that ended WatchAndSync (none after a close
  // signal). Written by the task's watch thread, read after it was joined.
  error WatchErr;

 private:
  std::unique_ptr<syncjob::Syncer> job_;
};

// The arguments of the status queries; an empty name selects the first task.
// from_json decodes them for a transport.
struct infoArgs {
  std::string Name;  // "name"
};
struct queryArgs {
  std::string Name;  // "name"
  std::string Key;   // "key": a source key
};

// How the runs went: for one-shot runs once their completion signals have
// fired, for watch runs once the service is closed.
struct RunOutcome {
  int64_t Unsynced = 0;  // keys left for a later run after a failure
  bool ScanFailed = false;
  sync::Tally Done;      // what the tasks did
  // Watch mode: keys still waiting when the watch stopped; the next run's
  // scan finds them again.
  int64_t LeftWaiting = 0;
  // Watch mode: why a watch ended before the close signal, if it did.
  error WatchErr;
};

class Service {
 public:
  ~Service() { Close(); }

  // Closes every task's engine, in order. In watch mode it first sends the
  // close signal, waits for the watch threads and takes the keys still
  // waiting out of the queues, so it returns after the transfers in
  // progress. Always succeeds; a second call does nothing.
  error Close();
  // Puts true into the close signal once per task; nothing when the service
  // has no close signal (one-shot tasks). Safe from any thread.
  void QuitSignal();

  // What a task is doing and which keys wait. ENOENT for an unknown name.
  error WspInfo(const infoArgs& args, api::InfoRet* ret);
  // The state of one key of a task. ENOENT for an unknown name.
  error WspQuery(const queryArgs& args, api::QueryRet* ret);

  RunOutcome Outcome();

  // The task of that name (the first one for ""), or null.
  Syncer* getTask(const std::string& name);

  std::vector<std::unique_ptr<Syncer>> tasks;
  syncjob::Event closeEvent;  // null when no task runs in watch mode

 private:
  friend error OpenWatchService(const ServiceConfig&, std::unique_ptr<Service>*, syncjob::Event);

  std::vector<std::thread> watching_;  // one per task in watch mode, running WatchAndSync
  int64_t leftWaiting_ = 0;
  bool closed_ = false;
};

// Opens the task of cfg and starts it in one-shot mode. doneEvent receives
// true when the run is over.
error OpenService(const ServiceConfig& cfg, std::unique_ptr<Service>* svc, syncjob::Event* doneEvent);

// Opens the task of cfg and starts it in watch mode on a thread of its own,
// which runs until QuitSignal (or Close). stopped receives true (when it has
// room) as soon as a task's WatchAndSync returns: after the close signal, or
// early when the watch or the startup scan failed (see Outcome).
error OpenWatchService(const ServiceConfig& cfg, std::unique_ptr<Service>* svc, syncjob::Event stopped);

void from_json(const nlohmann::json& j, infoArgs& a);
void from_json(const nlohmann::json& j, queryArgs& a);

}  // namespace ostrel::service
