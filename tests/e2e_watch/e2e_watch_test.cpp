// `ostrel --watch` as a real process on a real inotify feed: changes made
// while it runs reach a local destination and a zelvaned bucket, deletions
// follow only with deletable on, and SIGTERM or SIGINT end it cleanly with its
// state database closed and readable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "e2e/files.h"
#include "e2e/ostrel_process.h"
#include "e2e/secrets_audit.h"
#include "proto/proto.h"
#include "zelvaned/testing/zelvaned_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ostrel::zelvaned::testing::ZelvanedOptions;
using ostrel::zelvaned::testing::ZelvanedProcess;
namespace audit = ostrel::e2e::audit;
using ostrel::e2e::ReadFile;

const char* kScanDone = "Startup scan done, watching";
const char* kDone = "\nSync done!\n";

void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Polls pred every 20 ms for up to timeout.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The fingerprint the state database holds for a local file.
std::string Fingerprint(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return ostrel::proto::EtagOf(st.st_size, (int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) / 100);
}

// The ostrel command as a running child process: its standard output and
// error go to files, it is signalled and reaped by its PID, and killed by the
// destructor if a test leaves it running.
class OstrelProcess {
 public:
  OstrelProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& dir) {
    static int serial = 0;
    std::string tag = std::to_string(serial++);
    outFile_ = dir + "/stdout." + tag;
    errFile_ = dir + "/stderr." + tag;
    std::vector<std::string> argv = {std::string(OSTREL_BIN_DIR) + "/ostrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    ostrel::e2e::EnvOverrides overrides = {{"HOMEDRIVE", std::nullopt}, {"HOMEPATH", std::nullopt}};
    for (auto& [k, v] : env) overrides[k] = v;
    std::vector<std::string> envs = ostrel::e2e::Environment(overrides);
    std::vector<char*> cargv = ostrel::e2e::CStrings(argv), cenv = ostrel::e2e::CStrings(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  ~OstrelProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  std::string Out() const { return ReadFile(outFile_); }
  std::string Err() const { return ReadFile(errFile_); }

  // Whether standard error shows text within timeout.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { return Err().find(text) != std::string::npos; }, timeout);
  }

  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Waits for the exit: its status, or -1 when it ended by a signal. A process
  // still running after timeout is killed, and the result is -2.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    if (pid_ <= 0) return status_;
    int ws = 0;
    bool ended = Eventually([&] { return waitpid(pid_, &ws, WNOHANG) == pid_; }, timeout);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &ws, 0);
      status_ = -2;
    } else {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -3;
  std::string outFile_, errFile_;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-e2e-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    src_ = dir_ + "/src";
    dest_ = dir_ + "/dest";
    home_ = dir_ + "/home";
    for (auto& d : {src_, dest_, home_}) fs::create_directories(d);
  }

  void TearDown() override {
    if (dir_.empty()) return;
    // Every run's standard output and error (stdout.N, stderr.N) and HOME go
    // to the secrets audit.
    std::vector<std::string> outputs;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.rfind("stdout.", 0) == 0 || name.rfind("stderr.", 0) == 0) outputs.push_back(ReadFile(e.path()));
    }
    audit::Keep(outputs, home_, Credentials());
    fs::remove_all(dir_);
  }

  virtual std::vector<audit::Credential> Credentials() { return {}; }
  virtual std::string Dest() { return dest_; }
  virtual std::map<std::string, std::string> Env() { return {{"HOME", home_}}; }

  std::string Task(int deletable, const std::string& src = "") {
    std::string path = dir_ + "/task.json";
    WriteFile(path, "{\"src\": \"" + (src.empty() ? src_ : src) + "\", \"dest\": \"" + Dest() +
                        "\", \"deletable\": " + std::to_string(deletable) + ", \"debug_level\": 1}\n");
    return path;
  }

  // Starts `ostrel --watch` and waits until its startup scan is done.
  std::unique_ptr<OstrelProcess> StartWatch(int deletable, const std::string& src = "") {
    auto p = std::make_unique<OstrelProcess>(std::vector<std::string>{"--watch", Task(deletable, src)}, Env(), dir_);
    EXPECT_TRUE(p->started());
    EXPECT_TRUE(p->WaitForLog(kScanDone)) << p->Err();
    return p;
  }

  // Ends a watch run with sig and expects the clean end: status 0, the
  // completion line and the summary.
  void StopCleanly(OstrelProcess& p, int sig) {
    auto t0 = Clock::now();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(p.Out(), kDone);
    std::string err = p.Err();
    EXPECT_NE(err.find(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping the watch"), std::string::npos)
        << err;
    EXPECT_NE(err.find("] shell/run.cpp:"), std::string::npos);
    EXPECT_NE(err.find("Examined "), std::string::npos) << err;  // the summary line
  }

  // Opens the one state database of the runs with LevelDB, which fails while
  // another process holds it, and returns its records.
  std::map<std::string, std::string> StateRecords() {
    std::vector<fs::path> dbs;
    for (auto& e : fs::directory_iterator(home_ + "/.ostrel"))
      if (e.path().extension() == ".db") dbs.push_back(e.path());
    EXPECT_EQ(dbs.size(), 1u);
    std::map<std::string, std::string> records;
    if (dbs.size() != 1) return records;
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(leveldb::Options(), dbs[0].string(), &raw);
    EXPECT_TRUE(st.ok()) << st.ToString();
    if (!st.ok()) return records;
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) records[it->key().ToString()] = it->value().ToString();
    return records;
  }

  // The database holds records for exactly these keys, each the fingerprint
  // of its source file when that still exists.
  void ExpectRecordsMatchSource(const std::set<std::string>& keys) {
    auto records = StateRecords();
    std::set<std::string> have;
    for (auto& [k, v] : records) have.insert(k);
    EXPECT_EQ(have, keys);
    for (auto& k : keys) {
      if (fs::exists(src_ + "/" + k)) {
        EXPECT_EQ(records[k], Fingerprint(src_ + "/" + k)) << k;
      }
    }
  }

  bool DestHas(const std::string& key, const std::string& data) {
    std::string p = dest_ + "/" + key;
    return fs::exists(p) && ReadFile(p) == data;
  }
  bool DestLacks(const std::string& key) { return !fs::exists(dest_ + "/" + key); }

  std::string dir_, src_, dest_, home_;
};

TEST_F(WatchTest, LocalChangesArriveAndDeletionsFollow) {
  WriteFile(src_ + "/kept.txt", "kept");
  WriteFile(src_ + "/edited.txt", "first");
  WriteFile(src_ + "/gone.txt", "gone");
  WriteFile(src_ + "/.ostrelignore", "*.tmp\n");
  auto p = StartWatch(1);
  ASSERT_TRUE(Eventually([&] { return DestHas("kept.txt", "kept") && DestHas("gone.txt", "gone"); })) << p->Err();

  auto t0 = Clock::now();
  WriteFile(src_ + "/new.txt", "new file");
  EXPECT_TRUE(Eventually([&] { return DestHas("new.txt", "new file"); })) << p->Err();
  std::printf("a new file arrived after %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

  WriteFile(src_ + "/edited.txt", "second version");
  EXPECT_TRUE(Eventually([&] { return DestHas("edited.txt", "second version"); })) << p->Err();

  // A directory made with files at once: those written before its watch was
  // added come from the walk of the new directory, the others from events.
  fs::create_directories(src_ + "/made/deep");
  WriteFile(src_ + "/made/a.txt", "a");
  WriteFile(src_ + "/made/deep/b.txt", "b");
  EXPECT_TRUE(Eventually([&] { return DestHas("made/a.txt", "a") && DestHas("made/deep/b.txt", "b"); })) << p->Err();

  // A directory moved in from outside the tree brings its files along.
  WriteFile(dir_ + "/outside/c.txt", "c");
  fs::rename(dir_ + "/outside", src_ + "/moved");
  EXPECT_TRUE(Eventually([&] { return DestHas("moved/c.txt", "c"); })) << p->Err();

  fs::remove(src_ + "/gone.txt");
  fs::rename(src_ + "/new.txt", src_ + "/renamed.txt");
  EXPECT_TRUE(Eventually([&] { return DestLacks("gone.txt"); })) << p->Err();
  EXPECT_TRUE(Eventually([&] { return DestHas("renamed.txt", "new file") && DestLacks("new.txt"); })) << p->Err();

  // Keys are synced in the order of their events: once the marker is there,
  // the ignored file moved in before it has been passed over. (Moved in
  // whole, so that it is never seen half-written and retried later.)
  WriteFile(dir_ + "/scratch.tmp", "ignored");
  fs::rename(dir_ + "/scratch.tmp", src_ + "/scratch.tmp");
  WriteFile(src_ + "/marker", "m");
  EXPECT_TRUE(Eventually([&] { return DestHas("marker", "m"); })) << p->Err();
  EXPECT_TRUE(DestLacks("scratch.tmp"));

  StopCleanly(*p, SIGTERM);
  EXPECT_EQ(p->Err().find("[ERROR]"), std::string::npos) << p->Err();
  ExpectRecordsMatchSource({".ostrelignore", "kept.txt", "edited.txt", "made/a.txt", "made/deep/b.txt", "moved/c.txt",
                            "renamed.txt", "marker"});
}

TEST_F(WatchTest, LocalDeletionsStayWithoutDeletableAndARestartCatchesUp) {
  WriteFile(src_ + "/gone.txt", "gone");
  WriteFile(src_ + "/old-name.txt", "moving");
  auto p = StartWatch(0);
  ASSERT_TRUE(Eventually([&] { return DestHas("gone.txt", "gone") && DestHas("old-name.txt", "moving"); })) << p->Err();

  fs::remove(src_ + "/gone.txt");
  fs::rename(src_ + "/old-name.txt", src_ + "/new-name.txt");
  WriteFile(src_ + "/marker", "m");
  EXPECT_TRUE(Eventually([&] { return DestHas("marker", "m") && DestHas("new-name.txt", "moving"); })) << p->Err();
  EXPECT_TRUE(DestHas("gone.txt", "gone"));
  EXPECT_TRUE(DestHas("old-name.txt", "moving"));
  StopCleanly(*p, SIGINT);

  // What changes while no watch runs, the next watch's startup scan finds;
  // its state database opens again, so the first run released it.
  WriteFile(src_ + "/marker", "changed while stopped");
  WriteFile(src_ + "/later.txt", "later");
  p = StartWatch(0);
  EXPECT_TRUE(Eventually([&] { return DestHas("marker", "changed while stopped") && DestHas("later.txt", "later"); }))
      << p->Err();
  StopCleanly(*p, SIGTERM);
  // Without deletable the records of the vanished keys stay as well.
  ExpectRecordsMatchSource({"gone.txt", "old-name.txt", "new-name.txt", "marker", "later.txt"});
}

// A link made while watching stays out in skip mode, as it does in a scan.
TEST_F(WatchTest, LinksStayOutInSkipMode) {
  WriteFile(dir_ + "/target.txt", "target");
  auto p = StartWatch(1, "local:base=" + src_ + "&symlink=skip");
  fs::create_symlink(dir_ + "/target.txt", src_ + "/link.txt");
  WriteFile(src_ + "/marker", "m");
  EXPECT_TRUE(Eventually([&] { return DestHas("marker", "m"); })) << p->Err();
  EXPECT_TRUE(DestLacks("link.txt"));
  StopCleanly(*p, SIGTERM);
}

// A stop does not wait for a long backlog: the keys still waiting are left
// to the next run, which finds every one of them.
TEST_F(WatchTest, StopWithABacklogLeavesItToTheNextRun) {
  const int kFiles = 3000;
  for (int i = 0; i < kFiles; i++) WriteFile(src_ + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i), "x");
  OstrelProcess p({"--watch", Task(1)}, Env(), dir_);
  ASSERT_TRUE(p.WaitForLog("Putting "));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(p.Out(), kDone);

  OstrelProcess once({Task(1)}, Env(), dir_);
  EXPECT_EQ(once.Wait(60s), 0) << once.Err();
  size_t arrived = 0;
  for (auto& e : fs::recursive_directory_iterator(dest_)) arrived += e.is_regular_file();
  EXPECT_EQ(arrived, size_t(kFiles));
}

TEST_F(WatchTest, HelpAndAWatchThatCannotStart) {
  OstrelProcess help({"-h"}, Env(), dir_);
  EXPECT_EQ(help.Wait(), 2);
  EXPECT_EQ(help.Err(),
            "Switches of ostrel:\n"
            "  --check-exist   whether needs to check exist on dest \n"
            "  --watch         keep syncing changes until interrupted\n");

  fs::remove_all(src_);
  OstrelProcess p({"--watch", Task(1)}, Env(), dir_);
  EXPECT_EQ(p.Wait(), 1) << p.Err();
  EXPECT_EQ(p.Out(), "");
  EXPECT_NE(p.Err().find("ostrel.Watch failed failed:\n"), std::string::npos) << p.Err();
  EXPECT_NE(p.Err().find(src_), std::string::npos) << p.Err();
}

// The same against the storage service emulator.
class CloudWatchTest : public WatchTest {
 protected:
  const std::string kBucket = "watched";

  void SetUp() override {
    WatchTest::SetUp();
    ZelvanedOptions opts;
    opts.keys = {{"watch-access-key", "watch-Secret-5e1f"}};
    opts.args = ServerArgs();
    server_ = std::make_unique<ZelvanedProcess>(opts);
    ASSERT_TRUE(server_->running()) << server_->error();
  }

  void TearDown() override {
    server_.reset();
    WatchTest::TearDown();
  }

  std::vector<audit::Credential> Credentials() override {
    return {{"watch-access-key", "watch-Secret-5e1f"}};
  }

  virtual std::vector<std::string> ServerArgs() { return {}; }

  std::string Dest() override {
    return "zelvane:access_key=" + server_->key().accessKey + "&secret_key=" + server_->key().secretKey +
           "&bucket=" + kBucket;
  }
  std::map<std::string, std::string> Env() override {
    return {{"HOME", home_}, {"OSTREL_RS_HOST", server_->url()}, {"OSTREL_UP_HOST", server_->url()}};
  }

  // key -> size of every object in the bucket.
  std::map<std::string, int64_t> Objects() {
    std::map<std::string, int64_t> objects;
    nlohmann::json list = server_->List(kBucket);
    if (list.is_array())
      for (auto& item : list) objects[item["key"].get<std::string>()] = item["fsize"].get<int64_t>();
    return objects;
  }
  bool BucketHas(const std::string& key, const std::string& data) {
    std::string body;
    return server_->Get(kBucket, key, &body) && body == data;
  }

  void ExpectNoSecret(const OstrelProcess& p) {
    EXPECT_EQ(p.Err().find(server_->key().secretKey), std::string::npos);
    EXPECT_EQ(p.Out().find(server_->key().secretKey), std::string::npos);
  }

  std::unique_ptr<ZelvanedProcess> server_;
};

TEST_F(CloudWatchTest, ChangesArriveAndDeletionsFollow) {
  WriteFile(src_ + "/kept.txt", "kept");
  WriteFile(src_ + "/gone.txt", "gone");
  auto p = StartWatch(1);
  ASSERT_TRUE(Eventually([&] { return BucketHas("kept.txt", "kept") && BucketHas("gone.txt", "gone"); })) << p->Err();

  auto t0 = Clock::now();
  WriteFile(src_ + "/new.txt", "new file");
  EXPECT_TRUE(Eventually([&] { return BucketHas("new.txt", "new file"); })) << p->Err();
  std::printf("a new file arrived after %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

  WriteFile(src_ + "/kept.txt", "kept, edited");
  fs::create_directories(src_ + "/made");
  WriteFile(src_ + "/made/a.txt", "a");
  fs::remove(src_ + "/gone.txt");
  EXPECT_TRUE(Eventually([&] {
    auto o = Objects();
    return o.size() == 3 && o.count("made/a.txt") && o.count("new.txt") && o["kept.txt"] == 12 && !o.count("gone.txt");
  })) << p->Err();
  EXPECT_TRUE(BucketHas("kept.txt", "kept, edited"));
  EXPECT_TRUE(BucketHas("made/a.txt", "a"));

  StopCleanly(*p, SIGTERM);
  ExpectNoSecret(*p);
  ExpectRecordsMatchSource({"kept.txt", "new.txt", "made/a.txt"});
}

// Every request is answered late, so a transfer is in progress when the
// signal comes.
class SlowCloudWatchTest : public CloudWatchTest {
 protected:
  std::vector<std::string> ServerArgs() override { return {"--fault-delay-ms", "3000"}; }
};

TEST_F(SlowCloudWatchTest, StopFinishesTheTransferInProgressAndASecondSignalDoesNotWait) {
  // Files are moved in whole: one seen half-written would be put back into
  // the queue, and a stop then leaves it to the next run.
  auto moveIn = [&](const std::string& key, const std::string& data) {
    WriteFile(dir_ + "/staging", data);
    fs::rename(dir_ + "/staging", src_ + "/" + key);
  };
  auto p = StartWatch(1);
  moveIn("first.txt", "first");
  ASSERT_TRUE(p->WaitForLog("Putting first.txt")) << p->Err();
  StopCleanly(*p, SIGTERM);
  EXPECT_TRUE(BucketHas("first.txt", "first"));
  ExpectRecordsMatchSource({"first.txt"});

  p = StartWatch(1);
  moveIn("second.txt", "second");
  ASSERT_TRUE(p->WaitForLog("Putting second.txt")) << p->Err();
  auto t0 = Clock::now();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitForLog("SIGTERM: stopping the watch"));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 128 + SIGINT) << p->Err();
  EXPECT_LT(Clock::now() - t0, 2500ms);  // sooner than the service answers
  EXPECT_EQ(p->Out(), "");
  EXPECT_NE(p->Err().find("SIGINT again: exiting without closing"), std::string::npos) << p->Err();
  ExpectNoSecret(*p);
  // The store recovers as after a crash; the unfinished key has no record.
  ExpectRecordsMatchSource({"first.txt"});
}

}  // namespace
