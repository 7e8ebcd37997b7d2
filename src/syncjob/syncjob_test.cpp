/*
 * Tests the sync job end to end over in-memory storages registered under the "mem" scheme, with a
 * real LevelDB state database in a fresh temporary directory per test. The fixture's run helper
 * opens a job, runs it once, waits for the completion signal and closes it. Other tests drive
 * Open, Close and watch mode directly. The expectations cover the database name format, which keys
 * are sent on first and later runs, how scan and put failures are reported, cleanup after failed
 * opens, and watch mode start, changes and shutdown.
 */
#include "syncjob/syncjob.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "stg/registry.h"
#include "sync/memstorage_test.h"

namespace ostrel::syncjob {
namespace {

using testing::LogCapture;
using testing::MemDest;
using testing::MemSource;
using testing::MemStore;

// Storages named "mem:<name>", backed by the stores of this map.
std::map<std::string, std::shared_ptr<MemStore>> stores;

std::shared_ptr<MemStore> storeOf(const std::string& cfg) {
  // The text after "mem:" picks the store, so equal names share one store; a missing store is
  // created on first use.
  auto& s = stores[cfg.substr(4)];
  if (!s) s = std::make_shared<MemStore>();
  return s;
}

class SyncJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registered once per suite; the factories look stores up through the map, which SetUp clears,
    // so each test starts with empty stores.
    stg::RegisterSource("mem", [](const std::string& cfg, std::unique_ptr<proto::Source>* out) {
      *out = std::make_unique<MemSource>(storeOf(cfg), cfg.substr(4));
      return error();
    });
    stg::RegisterDest("mem", [](const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
      if (cfg == "mem:broken") return errors::New("cannot open broken");
      *out = std::make_unique<MemDest>(storeOf(cfg), cfg.substr(4));
      return error();
    });
  }
  void SetUp() override {
    stores.clear();
    char tmpl[] = "/tmp/ostrel-syncjob-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Config config(const std::string& src = "mem:src", const std::string& dest = "mem:dst") {
    Config c;
    c.StateRootDir = dir_;
    c.SyncSrc = src;
    c.SyncDest = dest;
    return c;
  }

  // Runs one one-shot sync and closes the job.
  std::unique_ptr<Syncer> run(const Config& c, sync::Reporter& r) {
    std::unique_ptr<Syncer> job;
    error err = Open(c, &job);
    EXPECT_FALSE(err) << err.Error();
    if (err) return nullptr;
    auto done = std::make_shared<sync::Chan<bool>>(1);
    EXPECT_FALSE(job->StartupAndSync(r, done));
    // The wait is capped at 30 s, so a run that never signals fails the test instead of hanging
    // it.
    EXPECT_EQ(done->RecvFor(std::chrono::seconds(30)), std::optional<bool>(true));
    job->Close();
    return job;
  }

  std::string dir_;
};

TEST(DBName, IsTheURLSafeBase64OfVersionAndMD5) {
  EXPECT_EQ(DBName("abc"), "MzCQAVCYPNJPsNaWP30o4X9y.db");
  // The first expectation pins the exact name for one input. The loop checks an empty, a separated
  // and a non-UTF-8 identity: each name is 24 URL-safe Base64 characters with the fixed version
  // prefix, plus ".db".
  for (auto e : {"", "dst:src", "zelvane:x:/home/u/\xff"}) {
    std::string n = DBName(e);
    EXPECT_EQ(n.size(), 27u);
    EXPECT_EQ(n.rfind("Mz", 0), 0u);
    EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 0), 24u) << n;
  }
}

// The state database is the real on-disk store: after a run it holds one
// record per transferred key, readable by LevelDB itself.
TEST_F(SyncJobTest, OneShotRunRecordsFingerprintsInLevelDB) {
  auto src = storeOf("mem:src");
  src->files = {{"a.txt", {"A", "1/1"}}, {"d/b.txt", {"BB", "2/2"}}};
  Config c = config();
  // With IgnoreDirStructure, "d/b.txt" is put as "b.txt", while the state database still records
  // source keys with their etags.
  c.IgnoreDirStructure = true;
  LogCapture cap(log::Linfo);
  sync::Reporter r;
  auto job = run(c, r);
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->ScanErr());
  EXPECT_EQ(job->Unsynced(), 0);
  EXPECT_TRUE(src->closed);
  EXPECT_EQ(storeOf("mem:dst")->puts, (std::vector<std::string>{"a.txt", "b.txt"}));

  // The mem storages report their names as identities, as the Syncing log line shows, so the
  // identity here is "dst:src".
  std::string path = dir_ + "/" + DBName("dst:src");
  std::string logs = cap.Text();
  size_t syncing = logs.find("[INFO] syncjob/syncjob.cpp:");
  size_t ignore = logs.find(": ignoreDirStructure: true\n");
  size_t processing = logs.find(": Processing " + path + "\n");
  EXPECT_NE(logs.find(": Syncing src => dst\n"), std::string::npos) << logs;
  // The order follows Open: the Syncing line, then the ignoreDirStructure line, then OpenDB's
  // Processing line.
  EXPECT_LT(syncing, ignore);
  EXPECT_LT(ignore, processing) << logs;

  ::leveldb::DB* raw = nullptr;
  // Opening the database again succeeds only because run closed the job, which released LevelDB's
  // lock.
  ASSERT_TRUE(::leveldb::DB::Open(::leveldb::Options(), path, &raw).ok());
  std::unique_ptr<::leveldb::DB> ldb(raw);
  std::map<std::string, std::string> records;
  std::unique_ptr<::leveldb::Iterator> it(ldb->NewIterator(::leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) records[it->key().ToString()] = it->value().ToString();
  EXPECT_EQ(records, (std::map<std::string, std::string>{{"a.txt", "1/1"}, {"d/b.txt", "2/2"}}));
}

TEST_F(SyncJobTest, SecondRunTransfersOnlyChanges) {
  auto src = storeOf("mem:src");
  auto dst = storeOf("mem:dst");
  src->files = {{"same", {"s", "1/1"}}, {"changed", {"c", "1/1"}}};
  sync::Reporter r;
  ASSERT_TRUE(run(config(), r));
  // Only the etag changes, yet that is enough to send "changed" again; the stored record for
  // "same" still matches, so it is not sent.
  src->files["changed"].etag = "1/2";
  src->files["new"] = {"n", "1/1"};
  dst->puts.clear();
  ASSERT_TRUE(run(config(), r));
  EXPECT_EQ(dst->puts, (std::vector<std::string>{"changed", "new"}));
}

TEST_F(SyncJobTest, FailedScanAndLeftKeysAreReported) {
  auto src = storeOf("mem:src");
  src->files = {{"ok", {"o", "1/1"}}, {"bad", {"b", "1/1"}}};
  // Both a walk error and a put error on "bad" are set; ScanErr carries the walk error unwrapped,
  // while Unsynced counts the key whose put failed.
  src->walkErr = errors::PathError("open", "/mnt/backup/sub", 13);
  storeOf("mem:dst")->putErr["bad"] = errors::Errno(5);
  LogCapture cap;
  sync::Reporter r;
  auto job = run(config(), r);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ScanErr().Error(), "open /mnt/backup/sub: permission denied");
  EXPECT_EQ(job->Unsynced(), 1);
  std::string logs = cap.Text();
  EXPECT_NE(logs.find("[ERROR] syncjob/syncjob.cpp:"), std::string::npos) << logs;
  EXPECT_NE(logs.find(": Startup failed:\n ==> syncjob/syncjob.cpp:"), std::string::npos) << logs;
  EXPECT_NE(logs.find(": permission denied ~ Startup failed src/\n ==> open /mnt/backup/sub: permission denied\n"),
            std::string::npos)
      << logs;
}

TEST_F(SyncJobTest, OpenFailuresCloseWhatWasOpened) {
  std::unique_ptr<Syncer> job;
  // An unknown scheme fails in the registry with "invalid argument", and the detail quotes the
  // source string as WithoutSecret returns it.
  error err = Open(config("nosuch:x"), &job);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "invalid argument");
  EXPECT_NE(err.ErrorDetail().find("ostrel.Open: OpenSource failed nosuch:x"), std::string::npos) << err.ErrorDetail();

  err = Open(config("mem:src", "mem:broken"), &job);
  ASSERT_TRUE(err);
  EXPECT_NE(err.ErrorDetail().find("~ ostrel.Open: OpenDest failed\n ==> cannot open broken"), std::string::npos)
      << err.ErrorDetail();
  EXPECT_TRUE(storeOf("mem:src")->closed);

  // The same identities share one database, which is locked while open.
  std::unique_ptr<Syncer> first;
  ASSERT_FALSE(Open(config(), &first));
  // Clearing the map gives the second Open fresh stores, so the closed flags checked below belong
  // to this attempt only.
  stores.clear();
  err = Open(config(), &job);
  ASSERT_TRUE(err);
  EXPECT_NE(err.ErrorDetail().find("ostrel.Open: openDB failed"), std::string::npos) << err.ErrorDetail();
  EXPECT_TRUE(storeOf("mem:src")->closed);
  EXPECT_TRUE(storeOf("mem:dst")->closed);
  EXPECT_EQ(job, nullptr);
  first->Close();
}

// A job closed while its queue still holds keys finishes them before the
// engine is closed, so no task touches a closed storage.
TEST_F(SyncJobTest, CloseStopsTheTasksBeforeClosingTheEngine) {
  auto src = storeOf("mem:src");
  for (int i = 0; i < 50; i++) src->files["k" + std::to_string(i)] = {"x", "1/1"};
  std::unique_ptr<Syncer> job;
  ASSERT_FALSE(Open(config(), &job));
  sync::Reporter r;
  auto done = std::make_shared<sync::Chan<bool>>(1);
  // Close is called at once, without waiting for done. All 50 keys still arrive, because stopTasks
  // joins the scan and lets the loop drain the queue before the engine closes.
  job->StartupAndSync(r, done);
  job->Close();
  EXPECT_EQ(storeOf("mem:dst")->puts.size(), 50u);
  EXPECT_TRUE(src->closed);
}

// Waits up to 30 s for cond, which is evaluated with the store locked.
template <class F>
bool eventually(MemStore& s, F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard l(s.mu);
      if (cond()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(SyncJobTest, WatchModeFollowsChangesUntilTheCloseSignal) {
  auto src = storeOf("mem:src");
  auto dst = storeOf("mem:dst");
  src->files = {{"old", {"o", "1/1"}}};
  Config c = config();
  c.Deletable = true;
  std::unique_ptr<Syncer> job;
  ASSERT_FALSE(Open(c, &job));
  sync::Reporter r;
  auto closeEvent = std::make_shared<sync::Chan<bool>>(1);
  error watchResult = errors::New("still running");
  std::thread watcher([&] { watchResult = job->WatchAndSync(r, closeEvent); });

  // The scan's key, then a key the watcher reports, reach the destination.
  ASSERT_TRUE(eventually(*src, [&] { return src->notify != nullptr; }));
  // A non-null notify means Watch has run; watchDeletable reflects Deletable being set in the
  // config.
  EXPECT_TRUE(src->watchDeletable);
  ASSERT_TRUE(eventually(*dst, [&] { return dst->puts.size() == 1; }));
  proto::NotifyFunc notify;
  {
    std::lock_guard l(src->mu);
    src->files["new"] = {"n", "1/1"};
    src->files.erase("old");
    // The files change and notify is copied under the store lock, but notify is called after the
    // lock is released.
    notify = src->notify;
  }
  notify({"new"});
  // Reporting "old" after it was erased from the source makes the engine delete it, since
  // Deletable is set.
  notify({"old"});
  ASSERT_TRUE(eventually(*dst, [&] { return dst->puts.size() == 2 && dst->deletes.size() == 1; }));

  // The close signal ends WatchAndSync and its watcher is closed, but the loop keeps running until
  // Close.
  closeEvent->Send(true);
  watcher.join();
  EXPECT_FALSE(watchResult);
  EXPECT_EQ(src->notify, nullptr);  // the watcher was closed
  // The push succeeds because only Close closes the queue; the key has no source file, and puts
  // still lists only "old" and "new".
  EXPECT_TRUE(job->Engine().TaskQ->Push("after"));  // the queue stays open
  job->Close();
  EXPECT_EQ(dst->puts, (std::vector<std::string>{"old", "new"}));
  EXPECT_TRUE(src->closed);
}

TEST_F(SyncJobTest, WatchModeStartFailures) {
  struct {
    std::function<void(MemStore&)> setup;
    std::string message;
  } cases[] = {
      {[](MemStore& s) { s.watchErr = errors::New("no inotify"); }, "ostrel.WatchAndSync: Watch failed"},
      {[](MemStore& s) { s.walkErr = errors::New("no source"); }, "ostrel.WatchAndSync: Startup failed"},
  };
  for (auto& c : cases) {
    stores.clear();
    // stores is cleared for each case, so an error set on the source store in one case does not
    // reach the next.
    c.setup(*storeOf("mem:src"));
    std::unique_ptr<Syncer> job;
    ASSERT_FALSE(Open(config(), &job));
    sync::Reporter r;
    error err = job->WatchAndSync(r, std::make_shared<sync::Chan<bool>>(1));
    ASSERT_TRUE(err);
    EXPECT_NE(err.ErrorDetail().find(c.message), std::string::npos) << err.ErrorDetail();
    // In both cases no watcher stays registered: either Watch failed, or WatchAndSync closed it
    // after the failed scan.
    EXPECT_EQ(storeOf("mem:src")->notify, nullptr);
    job->Close();  // the loop that was started ends here
  }
}

}  // namespace
}  // namespace ostrel::syncjob
