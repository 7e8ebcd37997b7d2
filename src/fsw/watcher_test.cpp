#include "fsw/watcher.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "fsw/testutil.h"
#include "log/log.h"

namespace ostrel::fsw {
namespace {

using namespace std::chrono_literals;
using testing::MakeDirs;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

// One raw record as the kernel writes it: the name NUL-padded to 16 bytes.
std::string Rec(int wd, uint32_t mask, uint32_t cookie, const std::string& name = "") {
  uint32_t len = name.empty() ? 0 : static_cast<uint32_t>((name.size() / 16 + 1) * 16);
  uint32_t h[4] = {static_cast<uint32_t>(wd), mask, cookie, len};
  std::string b(reinterpret_cast<const char*>(h), sizeof h);
  b += name;
  b.append(len - name.size(), '\0');
  return b;
}

std::set<std::string> WatchedPaths(const Watcher& w) {
  std::set<std::string> out;
  for (int wd : w.Watches()) out.insert(w.Resolve(wd).value_or("<unresolved>"));
  return out;
}

int WdOf(const Watcher& w, const std::string& path) {
  for (int wd : w.Watches()) {
    if (w.Resolve(wd) == path) return wd;
  }
  ADD_FAILURE() << "not watched: " << path;
  return -2;
}

// Collects the events a watcher passes on, from whatever thread.
struct Recorder {
  std::mutex mu;
  std::vector<Event> events;
  EventFunc Func() {
    return [this](const Event& ev) {
      std::lock_guard lk(mu);
      events.push_back(ev);
    };
  }
  bool Has(const std::string& path, uint32_t mask = 0) {
    std::lock_guard lk(mu);
    for (const Event& ev : events) {
      if (ev.Path() == path && (ev.Mask & mask) == mask) return true;
    }
    return false;
  }
  bool HasPathContaining(const std::string& part) {
    std::lock_guard lk(mu);
    for (const Event& ev : events) {
      if (ev.Path().find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<Event> Take() {
    std::lock_guard lk(mu);
    return std::move(events);
  }
};

TEST(WatcherOpen, WatchesEveryDirectoryButNotLinks) {
  TempDir t;
  MakeDirs(t / "a/b");
  MakeDirs(t / "c");
  WriteFile(t / "a/f.txt");
  std::filesystem::create_directory_symlink(t / "c", t / "link");

  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Open(t.path() + "/", &w));  // trailing "/" ignored
  EXPECT_EQ(w->RootPath(), t.path());
  EXPECT_EQ(w->Root(), std::filesystem::path(t.path()).parent_path().string());
  EXPECT_EQ(w->Resolve(w->RootWd()), t.path());
  EXPECT_EQ(WatchedPaths(*w), (std::set<std::string>{t.path(), t / "a", t / "a/b", t / "c"}));
}

TEST(WatcherOpen, RelativePathResolvesBelowDot) {
  TempDir t;
  MakeDirs(t / "d/e");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  std::unique_ptr<Watcher> w;
  error err = Open("d", &w);
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(w->Root(), ".");
  EXPECT_EQ(WatchedPaths(*w), (std::set<std::string>{"./d", "./d/e"}));
}

TEST(WatcherOpen, FailsOnlyForTheWatchedPathItself) {
  TempDir t;
  WriteFile(t / "file");
  std::unique_ptr<Watcher> w;
  error err = Open(t / "missing", &w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "inotify_add_watch " + (t / "missing") + ": no such file or directory");
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_FALSE(w);
  EXPECT_TRUE(Open(t / "file", &w));

  // An unreadable directory below the root is watched but not entered
  // (root ignores permissions, so this part needs another user).
  if (geteuid() != 0) {
    MakeDirs(t / "r/locked/inner");
    chmod((t / "r/locked").c_str(), 0);
    ASSERT_FALSE(Open(t / "r", &w));
    chmod((t / "r/locked").c_str(), 0755);
    EXPECT_EQ(WatchedPaths(*w), (std::set<std::string>{t / "r", t / "r/locked"}));
  }
}

TEST(WatcherOpen, WatchLimitErrorNamesTheLimit) {
  EXPECT_EQ(WatchLimitError("/d/x", 8192).Error(),
            "inotify_add_watch /d/x: the limit on inotify watches is reached (fs.inotify.max_user_watches = 8192); "
            "raise it with: sysctl fs.inotify.max_user_watches=524288");
  EXPECT_EQ(WatchLimitError("/d/x", 1000000).Error(),
            "inotify_add_watch /d/x: the limit on inotify watches is reached (fs.inotify.max_user_watches = 1000000); "
            "raise it with: sysctl fs.inotify.max_user_watches=2000000");
  EXPECT_NE(WatchLimitError("/d/x", -1).Error().find("max_user_watches = unknown"), std::string::npos);
}

// The kernel's limit on watches, met for real: a child process in a user
// namespace of its own lowers that namespace's limit to 3 watches.
TEST(WatcherOpen, WatchLimitIsReportedByName) {
  TempDir t;
  for (const char* d : {"a", "b", "c", "d", "e"}) MakeDirs(t / d);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWUSER) != 0) _exit(77);
    int lim = open("/proc/sys/user/max_inotify_watches", O_WRONLY);
    if (lim < 0 || write(lim, "3\n", 2) != 2) _exit(77);
    close(lim);
    struct Sink : log::Sink {
      int fd;
      error Write(std::string_view s) override {
        [[maybe_unused]] ssize_t n = ::write(fd, s.data(), s.size());
        return {};
      }
    } sink;
    sink.fd = fds[1];
    log::Std().SetOutput(&sink);
    std::unique_ptr<Watcher> w;
    error err = Open(t.path(), &w);
    _exit(err ? 1 : 0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a user namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Root and two subdirectories fit; the first failure explains the limit,
  // the others are summed up in one line.
  EXPECT_NE(out.find("[ERROR]"), std::string::npos) << out;
  EXPECT_NE(out.find("the limit on inotify watches is reached (fs.inotify.max_user_watches = "), std::string::npos)
      << out;
  EXPECT_NE(out.find("raise it with: sysctl fs.inotify.max_user_watches="), std::string::npos) << out;
  EXPECT_NE(out.find("2 more directories below " + t.path() + " are not watched"), std::string::npos) << out;
}

// The decoder fed with synthetic records over a real watch table.
class Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(t / "a/b");
    MakeDirs(t / "c");
    ASSERT_FALSE(Open(t.path(), &w));
    root = w->RootWd();
    a = WdOf(*w, t / "a");
    b = WdOf(*w, t / "a/b");
    c = WdOf(*w, t / "c");
  }
  std::vector<Event> Feed(const std::string& records) {
    w->Feed(records, rec.Func());
    return rec.Take();
  }

  TempDir t;
  Recorder rec;  // outlives the watcher, whose thread writes to it
  std::unique_ptr<Watcher> w;
  int root = -1, a = -1, b = -1, c = -1;
};

TEST_F(Decoder, RenameInsideTheTreeRelinksOneEntry) {
  auto evs = Feed(Rec(root, kMovedFrom | kIsDir, 7, "a") + Rec(root, kMovedTo | kIsDir, 7, "z") + Rec(a, kMoveSelf, 0));
  ASSERT_EQ(evs.size(), 2u);  // IN_MOVE_SELF is not passed on
  EXPECT_EQ(evs[0].Path(), t / "a");
  EXPECT_EQ(evs[1].Path(), t / "z");
  EXPECT_EQ(w->Resolve(b), t / "z/b");
  EXPECT_EQ(Feed(Rec(b, kModify, 0, "f"))[0].Path(), t / "z/b/f");
}

TEST_F(Decoder, MoveOutRemovesTheSubtree) {
  auto evs = Feed(Rec(root, kMovedFrom | kIsDir, 9, "a") + Rec(a, kMoveSelf, 0) + Rec(b, kModify, 0, "f") +
                  Rec(a, kModify, 0, "g"));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Path(), t / "a");
  EXPECT_EQ(WatchedPaths(*w), (std::set<std::string>{t.path(), t / "c"}));
}

TEST_F(Decoder, MovedToWithoutItsPairIsANewDirectory) {
  // A directory arrives from outside: it is watched with what it holds.
  MakeDirs(t / "in/deep");
  auto evs = Feed(Rec(root, kMovedFrom | kIsDir, 1, "c") + Rec(root, kMovedTo | kIsDir, 2, "in"));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_TRUE(WatchedPaths(*w).count(t / "in/deep"));
}

TEST_F(Decoder, RenamedDirectoryThatWasNotWatchedGetsWatched) {
  // u appeared while no events were read, so it has no watch; its rename
  // pair must not be mistaken for the move of a watched directory.
  MakeDirs(t / "u/inner");
  std::filesystem::rename(t / "u", t / "v");
  Feed(Rec(root, kMovedFrom | kIsDir, 5, "u") + Rec(root, kMovedTo | kIsDir, 5, "v"));
  EXPECT_TRUE(WatchedPaths(*w).count(t / "v/inner"));
}

TEST_F(Decoder, UnknownOrUnreachableWatchesAreDroppedWithoutLooping) {
  // Move a into its own child b: the table now holds a cycle a -> b -> a.
  Feed(Rec(root, kMovedFrom | kIsDir, 3, "a") + Rec(b, kMovedTo | kIsDir, 3, "a") + Rec(a, kMoveSelf, 0));
  EXPECT_EQ(w->Resolve(b), std::nullopt);
  auto evs = Feed(Rec(b, kModify, 0, "f") + Rec(12345, kModify, 0, "f") + Rec(12345, kCreate | kIsDir, 0, "d") +
                  Rec(c, kModify, 0, "ok"));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Path(), t / "c/ok");
}

TEST_F(Decoder, DeleteSelfAndIgnoredForgetTheWatch) {
  auto evs = Feed(Rec(c, kDeleteSelf, 0) + Rec(b, kIgnored, 0) + Rec(a, kDelete | kIsDir, 0, "b"));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Path(), t / "a/b");
  EXPECT_EQ(WatchedPaths(*w), (std::set<std::string>{t.path(), t / "a"}));
}

TEST_F(Decoder, NamesAndMalformedBuffers) {
  auto evs = Feed(Rec(root, kModify, 0, "name") + std::string(10, 'x'));  // 10 stray bytes: no record
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Name, "name");  // NUL padding removed

  // The name stops at its first NUL, whatever the padding holds; cut short
  // only at the system calls, it made the watcher list one directory forever.
  evs = Feed(Rec(root, kCreate | kIsDir, 0, std::string("c\0junk", 6)));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Name, "c");
  EXPECT_EQ(w->Resolve(c), t / "c");

  std::string truncated = Rec(root, kModify, 0, "n");
  truncated.resize(20);  // claims 16 name bytes, holds 4: reported, never read past the end
  evs = Feed(Rec(root, kModify, 0, "first") + truncated);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Name, "first");
}

TEST_F(Decoder, OverflowRelinksTheWholeTree) {
  // Changes made while the queue overflowed: a directory created, one removed,
  // one renamed.
  MakeDirs(t / "late/inner");
  std::filesystem::remove(t / "c");
  std::filesystem::rename(t / "a", t / "moved");
  auto evs = Feed(Rec(-1, kOverflow, 0));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].IsOverflow());
  EXPECT_EQ(evs[0].Path(), w->Root() + "/");
  EXPECT_EQ(WatchedPaths(*w),
            (std::set<std::string>{t.path(), t / "late", t / "late/inner", t / "moved", t / "moved/b"}));
  EXPECT_EQ(w->Resolve(b), t / "moved/b");  // same watch, new link
}

// The reading thread against the real kernel.
TEST(WatcherThread, FollowsTheTree) {
  TempDir t;
  TempDir outside;
  MakeDirs(t / "a/b");
  MakeDirs(t / "c");
  Recorder rec;  // outlives the watcher, whose thread writes to it
  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Open(t.path(), &w));
  Config cfg;
  cfg.WaitingToClose = 1;
  ASSERT_FALSE(w->Start(&cfg, rec.Func()));

  WriteFile(t / "a/b/f.txt");
  EXPECT_TRUE(WaitUntil([&] { return rec.Has(t / "a/b/f.txt", kCreate); }));

  // A new directory is watched before its event is passed on.
  MakeDirs(t / "n");
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(t / "n", kCreate | kIsDir); }));
  WriteFile(t / "n/g.txt");
  EXPECT_TRUE(WaitUntil([&] { return rec.Has(t / "n/g.txt", kCreate); }));

  // Renamed inside the tree: later events carry the new name.
  std::filesystem::rename(t / "a", t / "z");
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(t / "z", kMovedTo | kIsDir); }));
  WriteFile(t / "z/b/after.txt");
  EXPECT_TRUE(WaitUntil([&] { return rec.Has(t / "z/b/after.txt", kCreate); }));

  // Moved out: nothing more from it. The sentinel comes later in the kernel's
  // queue, so once it is seen any event of the moved tree would have been too.
  std::filesystem::rename(t / "z", outside / "z");
  WriteFile(outside / "z/b/gone.txt");
  WriteFile(t / "sentinel");
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(t / "sentinel"); }));
  EXPECT_FALSE(rec.HasPathContaining("gone.txt"));

  // Moved in from outside: watched with everything below it.
  MakeDirs(outside / "m/deep");
  std::filesystem::rename(outside / "m", t / "m");
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(t / "m", kMovedTo | kIsDir); }));
  WriteFile(t / "m/deep/x.txt");
  EXPECT_TRUE(WaitUntil([&] { return rec.Has(t / "m/deep/x.txt", kCreate); }));

  std::filesystem::remove(t / "c");
  WriteFile(t / "sentinel2");
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(t / "sentinel2"); }));
  w->Close();  // waits: the table is ours again
  EXPECT_EQ(WatchedPaths(*w), (std::set<std::string>{t.path(), t / "n", t / "m", t / "m/deep"}));
}

TEST(WatcherThread, LongNamesFitASmallBuffer) {
  TempDir t;
  Recorder rec;  // outlives the watcher, whose thread writes to it
  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Open(t.path(), &w));
  Config cfg;
  cfg.EventsLimit = 8;  // 128 bytes: less than one record with a 255-byte name
  ASSERT_FALSE(w->Start(&cfg, rec.Func()));
  EXPECT_EQ(cfg.EventsLimit, 8);
  std::string name(255, 'n');
  WriteFile(t / name);
  WriteFile(t / "short");
  EXPECT_TRUE(WaitUntil([&] { return rec.Has(t / name) && rec.Has(t / "short"); }));
}

TEST(WatcherThread, CloseWakesABlockedReader) {
  for (int waiting : {1, 0}) {
    TempDir t;
    Recorder rec;  // outlives the watcher, whose thread writes to it
    std::unique_ptr<Watcher> w;
    ASSERT_FALSE(Open(t.path(), &w));
    Config cfg;
    cfg.WaitingToClose = waiting;
    ASSERT_FALSE(w->Start(&cfg, rec.Func()));
    std::this_thread::sleep_for(50ms);  // the reader is now blocked in poll
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(w->Close());
    EXPECT_FALSE(w->Close());
    w.reset();  // joins the reader when Close did not
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(rec.Take().empty());
  }
}

TEST(WatcherThread, StartTwiceOrAfterCloseFails) {
  TempDir t;
  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Open(t.path(), &w));
  ASSERT_FALSE(w->Start(nullptr, [](const Event&) {}));
  EXPECT_TRUE(w->Start(nullptr, [](const Event&) {}));
  w->Close();
  ASSERT_FALSE(Open(t.path(), &w));
  w->Close();
  EXPECT_TRUE(w->Start(nullptr, [](const Event&) {}));
}

TEST(WatcherThread, KernelOverflowRewatchesTheTree) {
  long queued = testing::MaxQueuedEvents();
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "max_queued_events is " << queued;
  TempDir t;
  MakeDirs(t / "burst");
  Recorder rec;  // outlives the watcher, whose thread writes to it
  std::unique_ptr<Watcher> w;
  ASSERT_FALSE(Open(t.path(), &w));
  // Before Start nothing is read: the kernel queue fills up and overflows,
  // and the directory made afterwards is lost with its event.
  for (long i = 0; i < queued + 100; i++) WriteFile(t / ("burst/" + std::to_string(i)), "");
  MakeDirs(t / "late");

  Config cfg;
  cfg.WaitingToClose = 1;
  ASSERT_FALSE(w->Start(&cfg, rec.Func()));
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(w->Root() + "/", kOverflow); }, 10s));
  WriteFile(t / "late/f.txt");
  EXPECT_TRUE(WaitUntil([&] { return rec.Has(t / "late/f.txt"); }));
}

}  // namespace
}  // namespace ostrel::fsw
