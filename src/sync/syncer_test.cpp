/*
 * Tests Syncer against in-memory source, destination and state store: a table of per-key outcomes
 * of the loop, retry order, ending on a closed queue, the startup scan, Close, destination key
 * mapping, content-etag comparison, the run counters and the limit on retries. Each test builds a
 * Fixture, queues keys, and steers Loop through a reporter hook that runs before every Pop, most
 * often closing the queue at a chosen point so that Loop returns.
 */
#include "sync/syncer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <optional>

#include "sync/memstorage_test.h"
#include "sync/transfer.h"

namespace ostrel::sync {
namespace {

using testing::LogCapture;
using testing::MemDB;
using testing::MemDest;
using testing::MemFile;
using testing::MemSource;
using testing::MemStore;

// The content etag of "abc".
const char* kEtagABC = "FqmZPjZHBoFquj4lcXhQwmyc0Nid";

// The error the expected logs render as "input/output error"; cases inject it into stat, delete,
// put and state-store calls.
const error kIO = errors::Errno(5);

// Holds the shared stores and a raw pointer to the state store, so a test can seed and inspect
// them after the Syncer has taken ownership of the source, destination and store objects.
struct Fixture {
  std::shared_ptr<MemStore> src = std::make_shared<MemStore>();
  std::shared_ptr<MemStore> dst = std::make_shared<MemStore>();
  MemDB* db = nullptr;
  std::shared_ptr<TaskQueue> q = std::make_shared<TaskQueue>();
  std::unique_ptr<Syncer> s;

  Fixture() {
    auto base = std::make_unique<MemDB>();
    // Taken before base is moved into the Config; it stays valid as long as s owns the store.
    db = base.get();
    Config c;
    c.Src = std::make_unique<MemSource>(src, "src");
    c.Dest = std::make_unique<MemDest>(dst, "dst");
    c.Base = std::move(base);
    // The queue is shared with the test, which pushes keys, closes it and checks what it holds.
    s = std::make_unique<Syncer>(std::move(c), q);
  }
};

// Calls a hook before every Pop of the loop.
struct HookReporter : IReporter {
  std::function<void(int)> onPrepare;
  int prepares = 0;
  std::vector<std::string> started;
  // Passes a 1-based count of Prepare calls, so a hook can act before the n-th Pop; Loop also
  // calls Prepare before the last Pop, the one that returns false. Every test here sets onPrepare
  // before Loop runs.
  void Prepare() override { onPrepare(++prepares); }
  void Start(const std::string& key) override { started.push_back(key); }
};

// One key through the loop, over the situations the loop tells apart. The
// key is processed once with the queue open (a retry is accepted), then the
// queue is closed; a retried key is processed again and, failing again, is
// refused by the closed queue and left for the next run.
TEST(SyncerLoop, DecisionTable) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string key = "a/b.txt";
    bool requeued = false;
    // Keys counted by Unsynced after the loop: dropped after an error or refused by the closed
    // queue.
    int64_t unsynced = 0;
    std::vector<std::string> puts, deletes;
    std::optional<std::string> record;  // the state record afterwards
    std::vector<std::string> logs;      // expected fragments, in order
    std::vector<std::string> absent;    // fragments that must not appear
  };
  // Content "abc" with fingerprint "3/1", the record a successful put leaves behind.
  auto file = [](Fixture& f, const std::string& k = "a/b.txt") { f.src->files[k] = MemFile{"abc", "3/1"}; };
  // Where a case is requeued, the second attempt runs with the queue closed and fails the same
  // way, so its retry is refused and it counts as unsynced; that is why "failed delete" lists the
  // key twice in deletes and has unsynced 1. A file being written is retried without a WARN line,
  // yet its refused retry still counts.
  std::vector<Case> cases = {
      {.name = "new key is put and recorded",
       .setup = [&](Fixture& f) { file(f); },
       .puts = {"a/b.txt"},
       .record = "3/1",
       .logs = {"[DEBUG] sync/syncer.cpp:", ": Syncing a/b.txt\n", "[INFO] sync/transfer.cpp:", ": Putting a/b.txt\n",
                "[DEBUG] sync/transfer.cpp:", ": Open a/b.txt: fsize: 3 mime: text/plain\n",
                "[INFO] sync/syncer.cpp:", ": Put src/a/b.txt => dst/a/b.txt\n"}},
      {.name = "changed fingerprint is put again",
       .setup = [&](Fixture& f) { file(f), f.db->records["a/b.txt"] = "3/0"; },
       .puts = {"a/b.txt"},
       .record = "3/1"},
      {.name = "unchanged fingerprint is skipped",
       .setup = [&](Fixture& f) { file(f), f.db->records["a/b.txt"] = "3/1"; },
       .record = "3/1",
       .logs = {"[DEBUG]", ": Unmodified, skip a/b.txt\n"},
       .absent = {"Putting"}},
      {.name = "stat failure drops the key",
       .setup = [&](Fixture& f) { file(f), f.src->statErr["a/b.txt"] = kIO; },
       .unsynced = 1,
       .logs = {"[DEBUG]", ": Stat failed: input/output error\n", "[ERROR] sync/syncer.cpp:",
                ": Stat src/a/b.txt failed: \n ==> input/output error\n"}},
      {.name = "gone without deletion keeps its record",
       .setup = [&](Fixture& f) { f.db->records["a/b.txt"] = "3/1"; },
       .record = "3/1",
       .logs = {"[DEBUG]", ": Stat failed: no such file or directory\n"},
       .absent = {"Deleting"}},
      {.name = "gone with deletion deletes and forgets",
       .setup = [&](Fixture& f) { f.s->Deletable = true, f.db->records["a/b.txt"] = "3/1", f.dst->files["a/b.txt"] = {}; },
       .deletes = {"a/b.txt"},
       .logs = {"[INFO]", ": Deleting a/b.txt\n", "[INFO] sync/syncer.cpp:", ": Delete dst/a/b.txt\n"}},
      {.name = "gone at both ends counts as deleted",
       .setup = [&](Fixture& f) { f.s->Deletable = true, f.db->records["a/b.txt"] = "3/1"; },
       .deletes = {"a/b.txt"},
       .logs = {": Delete dst/a/b.txt\n"}},
      {.name = "failed delete is retried",
       .setup = [&](Fixture& f) { f.s->Deletable = true, f.db->records["a/b.txt"] = "3/1", f.dst->deleteErr["a/b.txt"] = kIO; },
       .requeued = true,
       .unsynced = 1,
       .deletes = {"a/b.txt", "a/b.txt"},
       .record = "3/1",
       .logs = {"[WARN] sync/syncer.cpp:", ": Delete dst/a/b.txt failed: \n ==> sync/transfer.cpp:",
                ": input/output error ~ deleteFile: dest.Delete failed a/b.txt\n ==> input/output error\n",
                "[ERROR] sync/queue.cpp:", ": Push value to closed mq\n"}},
      {.name = "state read failure drops the key",
       .setup = [&](Fixture& f) { file(f), f.db->getErr = kIO; },
       .unsynced = 1,
       .logs = {"[ERROR] sync/syncer.cpp:", ": base.IsModified failed:\n ==> input/output error\n"},
       .absent = {"Putting"}},
      {.name = "file being written is retried silently",
       .setup = [&](Fixture& f) { file(f), f.src->openErr["a/b.txt"] = proto::ErrFileEditing; },
       .requeued = true,
       .unsynced = 1,
       .logs = {"[ERROR] sync/queue.cpp:", ": Push value to closed mq\n"},
       .absent = {"[WARN]", "Put src"}},
      {.name = "open failure is retried",
       .setup = [&](Fixture& f) { file(f), f.src->openErr["a/b.txt"] = errors::PathError("open", "src/a/b.txt", 13); },
       .requeued = true,
       .unsynced = 1,
       .logs = {"[WARN] sync/syncer.cpp:", ": Put src/a/b.txt => dst/a/b.txt failed:\n ==> open src/a/b.txt: permission denied\n"}},
      {.name = "put failure is retried and leaves the record",
       .setup = [&](Fixture& f) { file(f), f.db->records["a/b.txt"] = "old", f.dst->putErr["a/b.txt"] = kIO; },
       .requeued = true,
       .unsynced = 1,
       .puts = {"a/b.txt", "a/b.txt"},
       .record = "old",
       .logs = {"[WARN]", ": Put src/a/b.txt => dst/a/b.txt failed:\n ==> sync/transfer.cpp:",
                ": input/output error ~ putFile: dest.Put failed a/b.txt\n ==> input/output error\n"}},
      {.name = "state write failure after a put is ignored",
       .setup = [&](Fixture& f) { file(f), f.db->putErr = kIO; },
       .puts = {"a/b.txt"},
       .logs = {": Put src/a/b.txt => dst/a/b.txt\n"},
       .absent = {"[WARN]", "[ERROR]"}},
      {.name = "state delete failure after a delete is ignored",
       .setup = [&](Fixture& f) { f.s->Deletable = true, f.db->records["a/b.txt"] = "3/1", f.db->deleteErr = kIO; },
       .deletes = {"a/b.txt"},
       .record = "3/1",
       .absent = {"[WARN]", "[ERROR]"}},
      {.name = "check-exist with the same content skips the upload",
       .setup = [&](Fixture& f) { file(f), f.s->CheckExist = true, f.dst->contentEtag["a/b.txt"] = kEtagABC; },
       .record = "3/1",
       .logs = {"[INFO]", ": Skip uploading since dst/a/b.txt exists and is same as src/a/b.txt\n", "[INFO]",
                ": Put src/a/b.txt => dst/a/b.txt\n"},
       .absent = {"Putting"}},
      {.name = "check-exist with other content uploads",
       .setup = [&](Fixture& f) { file(f), f.s->CheckExist = true, f.dst->contentEtag["a/b.txt"] = "Fto5o-5ea0sNMlW_75VgGJCv2AcJ"; },
       .puts = {"a/b.txt"},
       .record = "3/1"},
      {.name = "check-exist without a destination etag uploads",
       .setup = [&](Fixture& f) { file(f), f.s->CheckExist = true; },
       .puts = {"a/b.txt"},
       .record = "3/1"},
      {.name = "ignoring the directory structure puts under the last component",
       .setup = [&](Fixture& f) { file(f), f.s->IgnoreDirStructure = true; },
       .puts = {"b.txt"},
       .record = "3/1",
       .logs = {": Put src/a/b.txt => dst/b.txt\n"}},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    std::optional<bool> requeued;
    HookReporter r;
    // At the second Prepare, after the first attempt, record whether the key was queued again,
    // then close, so Loop ends once whatever is left has been processed.
    r.onPrepare = [&](int n) {
      if (n == 2) {
        requeued = f.q->Has(c.key);
        f.q->Close();
      }
    };
    LogCapture cap;
    // Pushed before Loop, so the first Pop returns it at once.
    f.q->Push(c.key);
    f.s->Loop(r);
    std::string logs = cap.Text();

    EXPECT_EQ(requeued, c.requeued);
    EXPECT_EQ(f.s->Unsynced(), c.unsynced);
    EXPECT_EQ(f.dst->puts, c.puts);
    EXPECT_EQ(f.dst->deletes, c.deletes);
    auto rec = f.db->records.find(c.key);
    // A missing record compares as nullopt, matching cases that leave record unset.
    EXPECT_EQ(rec == f.db->records.end() ? std::nullopt : std::optional(rec->second), c.record);
    // Every reader the source opened during the case, on success or failure, must have been
    // closed.
    EXPECT_EQ(f.src->readersOpen, 0) << "a source reader was left open";
    // Fragments must appear in order: each search starts just past the previous match, and a
    // missing fragment leaves the start where it was.
    size_t at = 0;
    for (auto& frag : c.logs) {
      size_t i = logs.find(frag, at);
      EXPECT_NE(i, std::string::npos) << "missing " << frag << " after offset " << at << " in\n" << logs;
      if (i != std::string::npos) at = i + frag.size();
    }
    // Absent fragments are searched for over the whole log.
    for (auto& frag : c.absent) EXPECT_EQ(logs.find(frag), std::string::npos) << frag << " in\n" << logs;
  }
}

// A retried key goes behind everything queued before it.
TEST(SyncerLoop, RetryGoesToTheTail) {
  Fixture f;
  f.src->files["x"] = {"1", "1/1"};
  f.src->files["y"] = {"2", "1/2"};
  f.src->openErr["x"] = proto::ErrFileEditing;
  HookReporter r;
  r.onPrepare = [&](int n) {
    // Prepare 3 comes after x (still being written, so queued behind y) and y; clearing openErr
    // lets the third attempt on x succeed, and closing lets Loop end after it.
    if (n == 3) {
      f.src->openErr.clear();  // the writer has finished
      f.q->Close();
    }
  };
  f.q->Push("x");
  f.q->Push("y");
  f.s->Loop(r);
  EXPECT_EQ(r.started, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(f.dst->puts, (std::vector<std::string>{"y", "x"}));
  // Retries for a file being written are not counted, and x was requeued while the queue was open,
  // so nothing is left unsynced.
  EXPECT_EQ(f.s->Unsynced(), 0);
}

// Loop calls Prepare before its first Pop, so the stale key is cleared even though Pop returns
// false at once.
TEST(SyncerLoop, ClosedEmptyQueueEndsAtOnce) {
  Fixture f;
  f.q->Close();
  Reporter r;
  r.Start("stale");
  f.s->Loop(r);
  EXPECT_EQ(r.Get(), "");
}

TEST(SyncerStartup, QueuesChangedKeysInWalkOrder) {
  Fixture f;
  // "a" matches its record and is skipped, "b" differs from its record and "c" has none; "gone"
  // exists only in the state store. The walk reports one entry error and then ends with kIO, which
  // Startup returns.
  f.src->files = {{"a", {"", "1/1"}}, {"b", {"", "1/2"}}, {"c", {"", "1/3"}}};
  f.db->records = {{"a", "1/1"}, {"b", "old"}, {"gone", "1/9"}};
  f.src->walkReports = {errors::New("cannot read x")};
  f.src->walkErr = kIO;
  LogCapture cap;
  EXPECT_EQ(f.s->Startup(), kIO);
  std::vector<std::string> queued;
  f.q->StopWorld([&](const StatInfo& s) {
    s.Queue.Each([&](const std::string& k) {
      queued.push_back(k);
      return true;
    });
  });
  EXPECT_EQ(queued, (std::vector<std::string>{"b", "c"}));  // "gone" is never looked at
  EXPECT_NE(cap.Text().find("[ERROR] sync/syncer.cpp:"), std::string::npos);
  EXPECT_NE(cap.Text().find(": Walk failed:  ==> cannot read x\n"), std::string::npos) << cap.Text();
  // The one entry error the walk reported counts as an unsynced key.
  EXPECT_EQ(f.s->Unsynced(), 1);
}

// The state read fails for both entries, so neither is queued and each counts as unsynced, while
// Startup returns no error because the walk itself ended without one.
TEST(SyncerStartup, StateReadFailureLeavesKeysOut) {
  Fixture f;
  f.src->files = {{"a", {"", "1/1"}}, {"b", {"", "1/2"}}};
  f.db->getErr = kIO;
  LogCapture cap;
  EXPECT_FALSE(f.s->Startup());
  EXPECT_EQ(f.q->Len(), 0u);
  EXPECT_NE(cap.Text().find(": base.IsModified failed:  ==> input/output error\n"), std::string::npos) << cap.Text();
  EXPECT_EQ(f.s->Unsynced(), 2);
}

TEST(Syncer, CloseClosesEverythingOnce) {
  Fixture f;
  // The second Close returns at once, closing nothing again.
  EXPECT_FALSE(f.s->Close());
  EXPECT_FALSE(f.s->Close());
  EXPECT_TRUE(f.db->closed);
  EXPECT_TRUE(f.src->closed);
  EXPECT_TRUE(f.dst->closed);
}

TEST(Transfer, KeyOf) {
  EXPECT_EQ(keyOf("a/b/c.txt", false), "a/b/c.txt");
  EXPECT_EQ(keyOf("a/b/c.txt", true), "c.txt");
  EXPECT_EQ(keyOf("c.txt", true), "c.txt");
  // A trailing slash leaves an empty last component.
  EXPECT_EQ(keyOf("dir/", true), "");
}

TEST(Transfer, ContentEtagOfTheSource) {
  Fixture f;
  f.src->files["k"] = {"abc", "3/1"};
  MemSource src(f.src, "src");
  EXPECT_EQ(calSrcContentEtag(src, "k"), kEtagABC);
  // A missing key gives an empty etag, and no reader stays open either way.
  EXPECT_EQ(calSrcContentEtag(src, "missing"), "");
  EXPECT_EQ(f.src->readersOpen, 0);
  // No destination etag: the source is not even opened.
  MemDest dst(f.dst, "dst");
  f.src->openErr["k"] = errors::New("must not be opened");
  EXPECT_FALSE(hasSameFileOnDest(src, dst, "k", "k"));
}

}  // namespace
}  // namespace ostrel::sync

namespace ostrel::sync {
namespace {

// Every outcome of a run is counted once, for the summary line.
TEST(SyncerStats, CountsEachOutcome) {
  // Startup examines the three source files: same.txt is unchanged, new.txt and bad.txt are
  // queued. gone.txt is pushed directly, so it is not examined. Closing before Loop still lets it
  // drain all three; bad.txt's put fails once and its retry is refused, giving Failed 1. gone.txt
  // is missing from the source with Deletable set, giving Deleted 1, and new.txt sends its 4
  // bytes.
  Fixture f;
  f.s->Deletable = true;
  f.src->files["new.txt"] = MemFile{"abcd", "4/1"};
  f.src->files["same.txt"] = MemFile{"x", "1/1"};
  f.db->records["same.txt"] = "1/1";
  f.src->files["bad.txt"] = MemFile{"y", "1/2"};
  f.dst->putErr["bad.txt"] = kIO;
  f.db->records["gone.txt"] = "1/3";
  ASSERT_FALSE(f.s->Startup());
  f.q->Push("gone.txt");
  f.q->Close();
  HookReporter r;
  // A no-op, since HookReporter calls onPrepare on every Prepare.
  r.onPrepare = [](int) {};
  f.s->Loop(r);
  Tally t = f.s->stats.Snapshot();
  EXPECT_EQ(t.Examined, 3);
  EXPECT_EQ(t.Uploaded, 1);
  EXPECT_EQ(t.Unchanged, 1);
  EXPECT_EQ(t.Deleted, 1);
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.BytesSent, 4);
  EXPECT_EQ(Summary(t, 2.0),
            "Examined 3 keys: 1 uploaded, 1 unchanged, 0 identical content, 1 deleted, 1 failed; sent 4 B in 2.0s (2 B/s)");
}

}  // namespace
}  // namespace ostrel::sync

namespace ostrel::sync {
namespace {

// A key that keeps failing while the queue stays open is given up after a
// bounded number of attempts instead of being retried in a tight loop.
TEST(SyncerLoop, PersistentFailureIsGivenUp) {
  Fixture f;
  f.src->files["x"] = MemFile{"1", "1/1"};
  f.dst->putErr["x"] = kIO;
  HookReporter r;
  // The queue stays open while the key is retried; it closes once the key has
  // left it (or, as a safety net, after far more attempts than allowed).
  r.onPrepare = [&](int n) {
    // Len drops to 0 only once the key has been given up rather than queued again; n above 50
    // bounds the test if it never is.
    if (f.q->Len() == 0 || n > 50) f.q->Close();
  };
  f.q->Push("x");
  f.s->Loop(r);
  // Failures 1 to 5 each stay within kMaxAttempts and are queued again; the sixth makes the count
  // 6, above 5, so the key is dropped, counted as unsynced and never started a seventh time.
  EXPECT_EQ(std::count(r.started.begin(), r.started.end(), "x"), 6);
  EXPECT_EQ(f.s->Unsynced(), 1);
}

}  // namespace
}  // namespace ostrel::sync
