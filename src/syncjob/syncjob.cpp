/*
 * Builds a job's sync engine and runs its two worker threads: a loop that consumes the task queue
 * and a startup scan that fills it. Open opens the source, then the destinations, then the state
 * database, and closes what is already open when a later step fails. stopTasks joins the scan,
 * then closes the queue, then joins the loop. Close runs it before closing the engine, so neither
 * thread touches a closed storage.
 */
#include "syncjob/syncjob.h"

#include "errors/errors.h"
#include "log/log.h"
#include "stg/registry.h"

namespace ostrel::syncjob {

error OpenDB(const std::string&, const std::string& stateDir, const std::string& eigen,
             std::unique_ptr<leveldb::DB>* out) {
  // stateDir already ends in "/", so the database file sits directly in the state root, named only
  // after the combined identity.
  std::string path = stateDir + DBName(eigen);
  log::Info("Processing", path);
  return leveldb::OpenFile(path, out);
}

error Open(const Config& cfg, std::unique_ptr<Syncer>* out) {
  std::unique_ptr<proto::Source> src;
  if (error err = stg::OpenSource(cfg.SyncSrc, &src))
    return errors::Info(err, "ostrel.Open: OpenSource failed", stg::WithoutSecret(cfg.SyncSrc)).Detail(err);

  std::unique_ptr<proto::Destination> dest;
  if (error err = stg::OpenMultiDest(cfg.SyncDest, &dest)) {
    src->Close();
    return errors::Info(err, "ostrel.Open: OpenDest failed").Detail(err);
  }

  std::string stateDir = cfg.StateRootDir + "/";
  std::string srcEigen = src->Eigen();
  std::string destEigen = dest->Eigen();
  // The identity puts the destination first, then the source, so a later run over the same pair
  // opens the same state database and transfers only changes.
  std::string eigen = destEigen + ":" + srcEigen;
  log::Info("Syncing", srcEigen, "=>", destEigen);
  if (cfg.IgnoreDirStructure) log::Info("ignoreDirStructure:", true);

  std::unique_ptr<leveldb::DB> base;
  if (error err = OpenDB(srcEigen, stateDir, eigen, &base)) {
    src->Close();
    dest->Close();
    return errors::Info(err, "ostrel.Open: openDB failed").Detail(err);
  }

  sync::Config ec;
  ec.Src = std::move(src);
  ec.Dest = std::move(dest);
  ec.Base = std::move(base);
  ec.Deletable = cfg.Deletable;
  ec.IgnoreDirStructure = cfg.IgnoreDirStructure;
  ec.CheckExist = cfg.CheckExist;
  auto engine = std::make_unique<sync::Syncer>(std::move(ec), std::make_shared<sync::TaskQueue>());
  *out = std::make_unique<Syncer>(std::move(engine));
  return {};
}

Syncer::~Syncer() { stopTasks(); }

// The scan ends by itself; the queue is closed after it so that nothing it
// found is refused, and the loop then drains what waits.
void Syncer::stopTasks() {
  if (scan_.joinable()) scan_.join();
  engine_->TaskQ->Close();
  if (loop_.joinable()) loop_.join();
}

error Syncer::Close() {
  stopTasks();
  engine_->Close();
  return {};
}

error Syncer::StartupAndSync(sync::IReporter& reporter, Event doneEvent) {
  // reporter is captured by reference and must outlive this thread; doneEvent is sent only after
  // Loop returns, which needs the queue to be closed.
  loop_ = std::thread([this, &reporter, doneEvent] {
    engine_->Loop(reporter);
    doneEvent->TrySend(true);
  });
  scan_ = std::thread([this] {
    error err = engine_->Startup();
    if (err) {
      // A source that cannot be walked (a drive that is not mounted, say)
      // syncs nothing; the run reports it instead of ending as a success.
      errors::Info(err, "Startup failed", engine_->Src->DisplayBase()).Detail(err).Log(log::Lerror, "");
      scanErr_ = err;
    }
    // The queue is closed whether or not the scan failed, so the loop can finish draining and
    // doneEvent is still sent after a failed scan.
    engine_->TaskQ->Close();
  });
  return {};
}

error Syncer::WatchAndSync(sync::IReporter& reporter, Event closeEvent) {
  loop_ = std::thread([this, &reporter] { engine_->Loop(reporter); });
  std::unique_ptr<proto::Watcher> w;
  // When Watch fails here, the loop started above keeps running on the open queue until Close
  // joins it.
  if (error err = Watch(&w)) return errors::Info(err, "ostrel.WatchAndSync: Watch failed").Detail(err);
  error err = Startup();
  if (err) {
    w->Close();
    scanErr_ = err;
    return errors::Info(err, "ostrel.WatchAndSync: Startup failed").Detail(err);
  }
  log::Info("Startup scan done, watching", engine_->Src->DisplayBase());
  closeEvent->Recv();
  w->Close();
  return {};
}

int64_t Syncer::DropWaiting() {
  engine_->TaskQ->Close();
  int64_t dropped = 0;
  std::string key;
  while (engine_->TaskQ->Pop(&key)) dropped++;
  return dropped;
}

}  // namespace ostrel::syncjob
