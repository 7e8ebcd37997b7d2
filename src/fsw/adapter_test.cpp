/*
 * Tests Watch against real temporary directories. Keys gathers notified keys and walked
 * directories under its mutex, since notify runs on both the reading thread and the walking
 * thread. The fixture starts the watch and closes it in TearDown. Tests wait for keys rather than
 * sleeping. Sync writes a sentinel file, whose arrival shows that earlier events were handled.
 */
#include "fsw/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "fsw/testutil.h"

namespace ostrel::fsw {
namespace {

using namespace std::chrono_literals;
using testing::MakeDirs;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

// A plain recursive listing in place of the local storage's walk.
error ListWalk(const std::string& dir, int, const proto::WalkFunc& fn) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  // Errors from opening or stepping the iterator are returned as errno errors.
  if (ec) return errors::Errno(ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return errors::Errno(ec.value());
    // Keys drop dir and the "/" after it, so "/tmp/x/a/b.txt" under "/tmp/x" gives "a/b.txt"; only
    // regular files are reported.
    if (it->is_regular_file(ec)) fn(proto::Entry{it->path().string().substr(dir.size() + 1), ""}, {});
  }
  return {};
}

// Collects notified keys from any thread; records which directories the walk
// was asked for.
struct Keys {
  std::mutex mu;
  std::multiset<std::string> keys;
  // The directories handed to the walk, in call order.
  std::vector<std::string> walked;

  proto::NotifyFunc Notify() {
    return [this](const proto::ChangedEntry& e) {
      std::lock_guard lk(mu);
      keys.insert(e.Key);
    };
  }
  WalkDirFn Walk() {
    return [this](const std::string& dir, int mode, const proto::WalkFunc& fn) {
      {
        std::lock_guard lk(mu);
        // Recorded before walking, so a test can check that the overflow rescan walked the root.
        walked.push_back(dir);
      }
      return ListWalk(dir, mode, fn);
    };
  }
  bool Has(const std::string& key) {
    std::lock_guard lk(mu);
    return keys.count(key) > 0;
  }
  bool Wait(const std::string& key) {
    return WaitUntil([&] { return Has(key); });
  }
  bool HasContaining(const std::string& part) {
    std::lock_guard lk(mu);
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k.find(part) != k.npos; });
  }
  void Clear() {
    std::lock_guard lk(mu);
    keys.clear();
  }
};

class AdapterTest : public ::testing::Test {
 protected:
  void Start(bool deletable) {
    // walkMode 0 is passed through; ListWalk ignores it.
    ASSERT_FALSE(Watch(t.path(), 0, deletable, keys.Notify(), keys.Walk(), &w));
  }
  // Writes a file and waits for its key: everything the kernel queued before
  // has then been handled.
  void Sync(const std::string& name = "sentinel") {
    WriteFile(t / name);
    ASSERT_TRUE(keys.Wait(name));
  }
  // TearDown runs before the members are destroyed, so no callback reaches keys after keys is
  // gone.
  void TearDown() override {
    if (w) w->Close();
  }
  // Closes the watcher when a test body ends, also on a failed assertion,
  // before the body's locals that its callbacks use are destroyed. Declare
  // it after those locals.
  struct CloseAtEnd {
    std::unique_ptr<proto::Watcher>& w;
    ~CloseAtEnd() {
      if (w) w->Close();
    }
  };

  // outside is a second tree that is not watched, used for moves into and out of t.
  TempDir t;
  TempDir outside;
  Keys keys;
  std::unique_ptr<proto::Watcher> w;
};

TEST_F(AdapterTest, FilesAndNewDirectoriesYieldKeys) {
  MakeDirs(t / "a");
  Start(false);
  WriteFile(t / "a/b.txt");
  EXPECT_TRUE(keys.Wait("a/b.txt"));

  // The file may appear before or after the new directory is watched.
  MakeDirs(t / "new");
  WriteFile(t / "new/f.txt");
  EXPECT_TRUE(keys.Wait("new/f.txt"));
  // The whole chain is created at once; the walk of p finds the file even if q and r are not
  // watched yet.
  MakeDirs(t / "p/q/r");
  WriteFile(t / "p/q/r/f.txt");
  EXPECT_TRUE(keys.Wait("p/q/r/f.txt"));

  Sync();
  // No key treats a file as a directory.
  EXPECT_FALSE(keys.HasContaining("/f.txt/"));
  for (const std::string& k : keys.keys) {
    EXPECT_FALSE(k.empty() || k.front() == '/' || k.back() == '/') << k;
  }
}

TEST_F(AdapterTest, DirectoryRenamedInsideTheTree) {
  MakeDirs(t / "x");
  WriteFile(t / "x/y.txt");
  Start(false);
  std::filesystem::rename(t / "x", t / "z");
  EXPECT_TRUE(keys.Wait("z/y.txt"));  // from the walk of the moved directory
  keys.Clear();
  WriteFile(t / "z/y.txt", "changed");
  EXPECT_TRUE(keys.Wait("z/y.txt"));
  Sync();
  // Renaming a directory reports no key under its old name.
  EXPECT_FALSE(keys.Has("x/y.txt"));
}

TEST_F(AdapterTest, DirectoryMovedOutAndIn) {
  MakeDirs(t / "out/sub");
  MakeDirs(outside / "in/deep");
  WriteFile(outside / "in/deep/f.txt");
  Start(true);

  // Files under a directory moved out of the tree stop being reported.
  std::filesystem::rename(t / "out", outside / "out");
  WriteFile(outside / "out/sub/k.txt");
  std::filesystem::rename(outside / "in", t / "in");
  // The directory moved in is walked, so the file already inside it is reported.
  EXPECT_TRUE(keys.Wait("in/deep/f.txt"));
  WriteFile(t / "in/deep/g.txt");
  EXPECT_TRUE(keys.Wait("in/deep/g.txt"));
  Sync();
  EXPECT_FALSE(keys.HasContaining("k.txt"));
}

TEST_F(AdapterTest, Deletes) {
  for (bool deletable : {true, false}) {
    SCOPED_TRACE(deletable);
    MakeDirs(t / "d");
    WriteFile(t / "d/del.txt");
    WriteFile(t / "d/away.txt");
    Start(deletable);
    std::filesystem::remove(t / "d/del.txt");
    std::filesystem::rename(t / "d/away.txt", outside / "away.txt");
    EXPECT_TRUE(keys.Wait("d/away.txt"));  // a rename away is reported either way
    Sync();
    // A deletion is reported only when deletable is true.
    EXPECT_EQ(keys.Has("d/del.txt"), deletable);
    // Closed before the next round, whose Start replaces w.
    w->Close();
    keys.Clear();
  }
}

TEST_F(AdapterTest, TrailingSlashAndUnreadableRoot) {
  // The trailing "/" is trimmed, so keys still come out relative.
  ASSERT_FALSE(Watch(t.path() + "/", 0, false, keys.Notify(), keys.Walk(), &w));
  Sync("k.txt");
  w->Close();
  // A missing root fails and leaves w null.
  EXPECT_TRUE(Watch(t / "missing", 0, false, keys.Notify(), keys.Walk(), &w));
  EXPECT_FALSE(w);
}

TEST_F(AdapterTest, KernelOverflowRescansTheTree) {
  long queued = testing::MaxQueuedEvents();
  // Skipped when the kernel limit is unreadable or too large to exceed quickly.
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "max_queued_events is " << queued;
  MakeDirs(t / "burst");

  // Holding the reading thread in the callback lets the kernel queue overflow.
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  // Forwards to keys.Notify, but holds the reading thread while the key is "hold".
  auto notify = [&, inner = keys.Notify()](const proto::ChangedEntry& e) {
    if (e.Key == "hold") {
      std::unique_lock lk(mu);
      blocked = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    inner(e);
  };
  // Declared after mu, cv and notify, so the watcher closes before they are destroyed.
  CloseAtEnd closeAtEnd{w};
  ASSERT_FALSE(Watch(t.path(), 0, false, notify, keys.Walk(), &w));
  WriteFile(t / "hold");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return blocked; }));
  }
  // Writes 500 files more than the kernel queue holds, so the queue overflows while the thread is
  // held.
  long n = queued + 500;
  for (long i = 0; i < n; i++) WriteFile(t / ("burst/" + std::to_string(i)), "");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();

  // The rescan must bring the count to at least n, including the last file written.
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(keys.mu);
        return static_cast<long>(keys.keys.size()) >= n && keys.keys.count("burst/" + std::to_string(n - 1));
      },
      20s));
  // Checks every 997th file rather than all of them.
  for (long i = 0; i < n; i += 997) EXPECT_TRUE(keys.Has("burst/" + std::to_string(i))) << i;
  std::lock_guard lk(keys.mu);
  EXPECT_NE(std::find(keys.walked.begin(), keys.walked.end(), t.path()), keys.walked.end());
}

TEST_F(AdapterTest, CloseWaitsForWalksAndStopsNotifying) {
  std::atomic<bool> walking{false}, walkDone{false};
  std::atomic<int> notified{0};
  std::atomic<bool> lateKey{false};
  auto slowWalk = [&](const std::string& dir, int mode, const proto::WalkFunc& fn) {
    walking = true;
    std::this_thread::sleep_for(300ms);
    fn(proto::Entry{"after-close", ""}, {});  // Close has begun by now
    error err = ListWalk(dir, mode, fn);
    walkDone = true;
    return err;
  };
  auto notify = [&](const proto::ChangedEntry& e) {
    notified++;
    // The walk's keys carry the directory's key as a prefix, so the late entry would arrive as
    // "d/after-close".
    if (e.Key == "d/after-close") lateKey = true;
  };
  CloseAtEnd closeAtEnd{w};
  ASSERT_FALSE(Watch(t.path(), 0, false, notify, slowWalk, &w));
  MakeDirs(t / "d");
  WriteFile(t / "d/f");
  ASSERT_TRUE(WaitUntil([&] { return walking.load(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->Close());
  // Close waits for the running walk, but not for long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(walkDone);
  EXPECT_FALSE(lateKey);  // a running walk stops reporting once Close begins
  int after = notified;
  WriteFile(t / "late");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(notified, after);
  // A second Close returns no error.
  EXPECT_FALSE(w->Close());

  // Idle: Close returns at once.
  ASSERT_FALSE(Watch(t.path(), 0, false, notify, slowWalk, &w));
  start = std::chrono::steady_clock::now();
  // Destruction closes the watcher; with no walk running, it returns quickly.
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace ostrel::fsw
