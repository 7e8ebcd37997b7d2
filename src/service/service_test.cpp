/*
 * Tests the service over in-memory storages: status queries on tasks whose loop never runs, a
 * one-shot run through registered "mem" storages, queries made while a run is live, and watch
 * mode's close and start-failure paths. IdleTask builds a task by hand so that the test controls
 * the queue and the key in progress, while OpenServiceTest registers storage factories bound to
 * its own stores and creates a temporary state directory.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "stg/registry.h"
#include "sync/memstorage_test.h"

namespace ostrel::service {
namespace {

using testing::LogCapture;
using testing::MemDB;
using testing::MemDest;
using testing::MemSource;
using testing::MemStore;

// A task over in-memory storages whose loop is not running, so the test
// decides what waits and what is in progress.
struct IdleTask {
  // The queue is shared with the engine, so a Push here lands where WspInfo and WspQuery read.
  std::shared_ptr<MemStore> src = std::make_shared<MemStore>();
  std::shared_ptr<sync::TaskQueue> q = std::make_shared<sync::TaskQueue>();
  Syncer* task = nullptr;

  // Appends to svc.tasks, so the first IdleTask created is the one an empty name selects.
  IdleTask(Service& svc, const std::string& name) {
    sync::Config c;
    c.Src = std::make_unique<MemSource>(src, "src");
    c.Dest = std::make_unique<MemDest>(std::make_shared<MemStore>(), "dst");
    c.Base = std::make_unique<MemDB>();
    auto job = std::make_unique<syncjob::Syncer>(std::make_unique<sync::Syncer>(std::move(c), q));
    svc.tasks.push_back(std::make_unique<Syncer>(name, std::move(job)));
    task = svc.tasks.back().get();
  }
};

// ordered_json keeps members in declaration order, so the expected strings can be matched exactly.
std::string dump(const auto& v) { return nlohmann::ordered_json(v).dump(); }

TEST(StatusQueries, InfoOfIdleAndBusyTasks) {
  Service svc;
  IdleTask first(svc, "first");
  IdleTask second(svc, "second");

  api::InfoRet ret;
  // {""} selects the first task; an idle task has no key in progress and an empty queue, both
  // encoded as [] rather than null.
  ASSERT_FALSE(svc.WspInfo({""}, &ret));
  EXPECT_EQ(dump(ret), R"({"name":"first","doing":[],"waiting":{"len":0,"queue":[]}})");

  second.task->Start("a/b.txt");
  second.q->Push("x");
  second.q->Push("y");
  ASSERT_FALSE(svc.WspInfo({"second"}, &ret));
  EXPECT_EQ(dump(ret), R"({"name":"second","doing":["a/b.txt"],"waiting":{"len":2,"queue":["x","y"]}})");

  // Len counts all 150 keys, while Queue is cut to the oldest 100, k0 through k99.
  for (int i = 0; i < 150; i++) first.q->Push("k" + std::to_string(i));
  ASSERT_FALSE(svc.WspInfo({"first"}, &ret));
  EXPECT_EQ(ret.Waiting.Len, 150);
  ASSERT_EQ(ret.Waiting.Queue.size(), 100u);
  EXPECT_EQ(ret.Waiting.Queue.front(), "k0");
  EXPECT_EQ(ret.Waiting.Queue.back(), "k99");

  api::InfoRet none;
  // An unknown name fails before ret is written, so ret keeps its defaults.
  EXPECT_EQ(svc.WspInfo({"third"}, &none), errors::ENOENT_);
  EXPECT_EQ(dump(none), R"({"name":"","doing":[],"waiting":{"len":0,"queue":[]}})");

  // The JSON form reads back.
  api::InfoRet back = nlohmann::json::parse(dump(ret)).get<api::InfoRet>();
  EXPECT_EQ(dump(back), dump(ret));
}

TEST(StatusQueries, StateOfOneKey) {
  Service svc;
  IdleTask t(svc, "default");
  t.src->files["present"] = {"x", "1/1"};
  t.src->files["busy"] = {"x", "1/1"};
  // This key is queued but missing from the source, which shows that the queue is checked before
  // Stat.
  t.q->Push("queued-but-gone");
  t.task->Start("busy");
  struct {
    std::string key, want;
  } cases[] = {
      {"queued-but-gone", "waiting"},
      {"busy", "doing"},
      {"present", "ok"},
      {"missing", "404"},
  };
  for (auto& c : cases) {
    api::QueryRet ret;
    ASSERT_FALSE(svc.WspQuery({"", c.key}, &ret));
    EXPECT_EQ(dump(ret), R"({"name":"default","status":")" + c.want + R"("})") << c.key;
  }
  t.src->statErr["present"] = errors::Errno(13);  // any Stat failure reads as absent
  api::QueryRet ret;
  ASSERT_FALSE(svc.WspQuery({"default", "present"}, &ret));
  EXPECT_EQ(ret.Status, "404");
  EXPECT_EQ(svc.WspQuery({"nope", "present"}, &ret), errors::ENOENT_);

  auto args = nlohmann::json::parse(R"({"name":"n","key":"k"})").get<queryArgs>();
  EXPECT_EQ(args.Name, "n");
  EXPECT_EQ(args.Key, "k");
}

class OpenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = std::make_shared<MemStore>();
    dst_ = std::make_shared<MemStore>();
    // The factories capture this, so every open in a test reaches src_ and dst_, whatever follows
    // "mem:".
    stg::RegisterSource("mem", [this](const std::string&, std::unique_ptr<proto::Source>* out) {
      *out = std::make_unique<MemSource>(src_, "src");
      return error();
    });
    stg::RegisterDest("mem", [this](const std::string&, std::unique_ptr<proto::Destination>* out) {
      *out = std::make_unique<MemDest>(dst_, "dst");
      return error();
    });
    char tmpl[] = "/tmp/ostrel-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<MemStore> src_, dst_;
  std::string dir_;
};

TEST_F(OpenServiceTest, RunsOneTaskOnceAndReportsTheOutcome) {
  src_->files = {{"a", {"1", "1/1"}}, {"b", {"2", "1/2"}}};
  // The put of b fails, so of the two keys one is synced and one is left for a later run, which
  // gives Unsynced 1.
  dst_->putErr["b"] = errors::Errno(5);
  SyncTask task{"", "mem:", "mem:", 0, 0};
  std::unique_ptr<Service> svc;
  syncjob::Event done;
  LogCapture quiet(log::Lfatal);
  ASSERT_FALSE(OpenService({&task, dir_, false}, &svc, &done));
  ASSERT_EQ(svc->tasks.size(), 1u);
  EXPECT_EQ(svc->tasks[0]->Name, "default");
  EXPECT_EQ(done->RecvFor(std::chrono::seconds(30)), std::optional<bool>(true));
  RunOutcome o = svc->Outcome();
  EXPECT_EQ(o.Unsynced, 1);
  EXPECT_FALSE(o.ScanFailed);
  svc->QuitSignal();  // no close signal on a one-shot service: nothing happens
  EXPECT_FALSE(svc->Close());
  EXPECT_TRUE(src_->closed);
  EXPECT_TRUE(dst_->closed);
}

TEST_F(OpenServiceTest, OpenFailureReturnsTheErrorUnchanged) {
  SyncTask task{"t", "nosuch:", "mem:", 0, 0};
  std::unique_ptr<Service> svc;
  syncjob::Event done;
  LogCapture quiet(log::Lfatal);
  error err = OpenService({&task, dir_, false}, &svc, &done);
  ASSERT_TRUE(err);
  // The context text is looked for in ErrorDetail; both outputs stay null, so a failed open leaves
  // nothing to close.
  EXPECT_NE(err.ErrorDetail().find("ostrel.Open: OpenSource failed"), std::string::npos);
  EXPECT_EQ(svc, nullptr);
  EXPECT_EQ(done, nullptr);
}

// Queries while the loop runs: the queue's lock is taken before the
// reporter's and the loop never holds both, so nothing deadlocks, and every
// answer is consistent.
TEST_F(OpenServiceTest, QueriesDuringARun) {
  for (int i = 0; i < 3000; i++) src_->files["k" + std::to_string(i)] = {"x", "1/1"};
  SyncTask task{"busy", "mem:", "mem:", 0, 0};
  std::unique_ptr<Service> svc;
  syncjob::Event done;
  LogCapture quiet(log::Lfatal);
  ASSERT_FALSE(OpenService({&task, dir_, false}, &svc, &done));
  int queries = 0;
  for (;;) {
    api::InfoRet info;
    ASSERT_FALSE(svc->WspInfo({"busy"}, &info));
    EXPECT_LE(info.Doing.size(), 1u);
    EXPECT_LE(info.Waiting.Len, 3000);
    // Within one snapshot, Queue holds min(100, Len) keys: 40 waiting gives 40, and 2500 waiting
    // gives 100.
    EXPECT_EQ(info.Waiting.Queue.size(), std::min<size_t>(100, info.Waiting.Len));
    api::QueryRet q;
    ASSERT_FALSE(svc->WspQuery({"busy", "k2999"}, &q));
    // The last key exists in the source, so it can never read "404".
    EXPECT_TRUE(q.Status == "waiting" || q.Status == "doing" || q.Status == "ok") << q.Status;
    queries++;
    // A zero wait only polls the done signal, so each pass makes at least one round of queries
    // before it can stop.
    if (done->RecvFor(std::chrono::milliseconds(0))) break;
  }
  EXPECT_GT(queries, 0);
  svc->Close();
  EXPECT_EQ(dst_->puts.size(), 3000u);
}

// Watch mode: Close alone stops the watch (no close signal needed first),
// and every key is either synced or counted as left waiting, never both and
// never lost: the scan queues 3000 keys and the stop comes while the loop
// works through them.
TEST_F(OpenServiceTest, WatchRunsUntilClosedAndCountsWhatWasLeft) {
  for (int i = 0; i < 3000; i++) src_->files["k" + std::to_string(i)] = {"x", "1/1"};
  // Deletable is 1 here, and notifySet checks that this setting reached the source's watch.
  SyncTask task{"", "mem:", "mem:", 1, 0};
  std::unique_ptr<Service> svc;
  auto stopped = std::make_shared<sync::Chan<bool>>(1);
  LogCapture quiet(log::Lfatal);
  ASSERT_FALSE(OpenWatchService({&task, dir_, false}, &svc, stopped));
  ASSERT_NE(svc->closeEvent, nullptr);
  auto notifySet = [&] {
    std::lock_guard l(src_->mu);
    return src_->notify != nullptr && src_->watchDeletable;
  };
  // Tries about 3000 times, a millisecond apart, until the watcher is registered, so that Close
  // comes after the watch has started.
  for (int i = 0; i < 3000 && !notifySet(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(notifySet());
  EXPECT_EQ(stopped->RecvFor(std::chrono::milliseconds(50)), std::nullopt);  // still watching

  EXPECT_FALSE(svc->Close());
  // Close has joined the watch thread, so its stopped value is already in the channel and a zero
  // wait finds it.
  EXPECT_EQ(stopped->RecvFor(std::chrono::seconds(0)), std::optional<bool>(true));
  EXPECT_EQ(src_->notify, nullptr);  // the watcher was closed
  EXPECT_TRUE(src_->closed);
  EXPECT_TRUE(dst_->closed);
  RunOutcome o = svc->Outcome();
  EXPECT_FALSE(o.WatchErr);
  EXPECT_FALSE(o.ScanFailed);
  EXPECT_EQ(o.Unsynced, 0);
  // Each key is either put or counted as left waiting, so the two add up to exactly 3000 wherever
  // the stop fell.
  EXPECT_EQ(static_cast<int64_t>(dst_->puts.size()) + o.LeftWaiting, 3000);
  EXPECT_FALSE(svc->Close());  // a second Close does nothing
}

// A watch that ends on its own wakes the caller without a close signal, and
// the outcome tells a failed start from a failed scan.
TEST_F(OpenServiceTest, WatchStartFailures) {
  struct {
    std::function<void(MemStore&)> setup;
    bool scanFailed;
  } cases[] = {
      {[](MemStore& s) { s.watchErr = errors::New("no inotify"); }, false},
      {[](MemStore& s) { s.walkErr = errors::New("no source"); }, true},
  };
  for (auto& c : cases) {
    // SetUp and TearDown are called by hand so that each case gets fresh stores, fresh
    // registrations and a fresh directory.
    SetUp();
    c.setup(*src_);
    SyncTask task{"", "mem:", "mem:", 0, 0};
    std::unique_ptr<Service> svc;
    auto stopped = std::make_shared<sync::Chan<bool>>(1);
    LogCapture quiet(log::Lfatal);
    ASSERT_FALSE(OpenWatchService({&task, dir_, false}, &svc, stopped));
    EXPECT_EQ(stopped->RecvFor(std::chrono::seconds(30)), std::optional<bool>(true));
    svc->Close();
    RunOutcome o = svc->Outcome();
    EXPECT_TRUE(o.WatchErr);
    // A failed watch start leaves ScanFailed false, while a failed walk sets it.
    EXPECT_EQ(o.ScanFailed, c.scanFailed);
    EXPECT_TRUE(src_->closed);
    TearDown();
  }
}

}  // namespace
}  // namespace ostrel::service
