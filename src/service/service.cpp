/*
 * Builds a service around the single task in its config and runs it either once or on a watch
 * thread. Status queries read the task queue inside StopWorld, so each answer describes one
 * moment. Close joins the watch threads before it drains the queues and closes the engines, and
 * Outcome adds up the per-task results. Query arguments with missing or null members stay empty.
 */
#include "service/service.h"

#include <algorithm>

namespace ostrel::service {

namespace {

constexpr size_t kMaxQueueShown = 100;

error openTask(const ServiceConfig& cfg, std::unique_ptr<Syncer>* out) {
  // cfg.Task must not be null; it is dereferenced here.
  const SyncTask& task = *cfg.Task;
  syncjob::Config jc;
  jc.StateRootDir = cfg.RootDir;
  jc.SyncSrc = task.Src;
  jc.SyncDest = task.Dest;
  jc.Deletable = task.Deletable != 0;
  jc.IgnoreDirStructure = task.IgnoreDirStructure != 0;
  jc.CheckExist = cfg.CheckExist;

  std::unique_ptr<syncjob::Syncer> job;
  if (error err = syncjob::Open(jc, &job)) return err;
  *out = std::make_unique<Syncer>(task.Name.empty() ? "default" : task.Name, std::move(job));
  return {};
}

}  // namespace

error OpenService(const ServiceConfig& cfg, std::unique_ptr<Service>* svc, syncjob::Event* doneEvent) {
  std::unique_ptr<Syncer> task;
  if (error err = openTask(cfg, &task)) return err;
  auto s = std::make_unique<Service>();
  s->tasks.push_back(std::move(task));
  auto done = std::make_shared<sync::Chan<bool>>(1);
  s->tasks.back()->StartupAndSync(done);
  *svc = std::move(s);
  *doneEvent = done;
  return {};
}

error OpenWatchService(const ServiceConfig& cfg, std::unique_ptr<Service>* svc, syncjob::Event stopped) {
  std::unique_ptr<Syncer> task;
  if (error err = openTask(cfg, &task)) return err;
  auto s = std::make_unique<Service>();
  s->tasks.push_back(std::move(task));
  // One slot per task, so each of QuitSignal's sends fits even when no thread has read yet.
  s->closeEvent = std::make_shared<sync::Chan<bool>>(s->tasks.size());
  for (auto& t : s->tasks) {
    s->watching_.emplace_back([task = t.get(), closeEvent = s->closeEvent, stopped] {
      task->WatchErr = task->WatchAndSync(closeEvent);
      // TrySend does not wait, so when stopped is full this value is dropped and the thread still
      // ends.
      stopped->TrySend(true);
    });
  }
  *svc = std::move(s);
  return {};
}

error Service::Close() {
  if (closed_) return {};
  closed_ = true;
  if (closeEvent) {
    // Joining first means DropWaiting counts keys that no thread will take any more, and only
    // after that are the engines closed.
    QuitSignal();
    for (auto& w : watching_) w.join();
    for (auto& t : tasks) leftWaiting_ += t->Job().DropWaiting();
  }
  for (auto& t : tasks) t->Close();
  return {};
}

void Service::QuitSignal() {
  if (!closeEvent) return;
  for (size_t i = 0; i < tasks.size(); i++) closeEvent->TrySend(true);
}

Syncer* Service::getTask(const std::string& name) {
  for (auto& t : tasks) {
    if (name.empty() || t->Name == name) return t.get();
  }
  return nullptr;
}

error Service::WspInfo(const infoArgs& args, api::InfoRet* ret) {
  Syncer* task = getTask(args.Name);
  if (!task) return errors::ENOENT_;
  ret->Name = task->Name;
  // For 150 queued keys, Len is 150 and Queue holds the oldest 100; all of these values, and the
  // key in progress, are read inside StopWorld.
  task->Job().Engine().TaskQ->StopWorld([&](const sync::StatInfo& st) {
    std::string doing = task->Get();
    ret->Doing.clear();
    if (!doing.empty()) ret->Doing.push_back(doing);
    ret->Waiting.Len = static_cast<int64_t>(st.Tasks.size());
    ret->Waiting.Queue.clear();
    st.Queue.Each([&](const std::string& k) {
      // Returning false ends Each once 100 keys have been kept.
      if (ret->Waiting.Queue.size() >= kMaxQueueShown) return false;
      ret->Waiting.Queue.push_back(k);
      return true;
    });
  });
  return {};
}

error Service::WspQuery(const queryArgs& args, api::QueryRet* ret) {
  Syncer* task = getTask(args.Name);
  if (!task) return errors::ENOENT_;
  ret->Name = task->Name;
  sync::Syncer& engine = task->Job().Engine();
  engine.TaskQ->StopWorld([&](const sync::StatInfo& st) {
    proto::Entry entry;
    // The checks run in order, so a key that is queued reads "waiting" even when it is also in
    // progress, and any Stat error, not only a missing key, reads "404".
    if (st.Tasks.count(args.Key)) {
      ret->Status = "waiting";
    } else if (task->Get() == args.Key) {
      ret->Status = "doing";
    } else if (engine.Src->Stat(args.Key, &entry)) {
      ret->Status = "404";
    } else {
      ret->Status = "ok";
    }
  });
  return {};
}

RunOutcome Service::Outcome() {
  RunOutcome o;
  for (auto& t : tasks) {
    o.Unsynced += t->Job().Unsynced();
    o.Done += t->Job().Engine().stats.Snapshot();
    if (t->Job().ScanErr()) o.ScanFailed = true;
    if (t->WatchErr && !o.WatchErr) o.WatchErr = t->WatchErr;
  }
  o.LeftWaiting = leftWaiting_;
  return o;
}

namespace {
template <class T>
void member(const nlohmann::json& j, const char* key, T& v) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(v);
}
}  // namespace

void from_json(const nlohmann::json& j, infoArgs& a) { member(j, "name", a.Name); }

void from_json(const nlohmann::json& j, queryArgs& a) {
  member(j, "name", a.Name);
  member(j, "key", a.Key);
}

}  // namespace ostrel::service
