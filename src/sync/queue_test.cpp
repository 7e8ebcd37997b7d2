/*
 * Tests StringQueue and TaskQueue: dropping duplicates, FIFO order, draining after Close, the log
 * line on a refused push, reuse of the list after it empties, release of blocked Pop calls, and a
 * concurrent run. Helpers capture log output, drain or snapshot a queue, and run one Pop on its
 * own thread.
 */
#include "sync/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "log/log.h"

namespace ostrel::sync {
namespace {

// Stores each written line under mu and returns an empty error, so the logger treats every write
// as a success.
struct Capture : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  error Write(std::string_view s) override {
    std::lock_guard l(mu);
    lines.emplace_back(s);
    return {};
  }
};

// Routes the process logger into a Capture for one test.
class CaptureLog {
 public:
  CaptureLog() { log::Std().SetOutput(&c); }
  ~CaptureLog() {
    // Static, so the sink the logger is left with outlives this object; descriptor 2 is standard
    // error.
    static log::FdSink stderrSink(2);
    log::Std().SetOutput(&stderrSink);
  }
  Capture c;
};

// Ends only when Pop returns false, which needs a closed queue; on an open empty queue it blocks.
std::vector<std::string> drain(TaskQueue& q) {
  std::vector<std::string> out;
  std::string k;
  while (q.Pop(&k)) out.push_back(k);
  return out;
}

// Reads the list under the queue's lock through StopWorld; setSize, when given, gets the set's
// size from the same locked view, so the two can be compared.
std::vector<std::string> snapshot(TaskQueue& q, size_t* setSize = nullptr) {
  std::vector<std::string> keys;
  q.StopWorld([&](const StatInfo& s) {
    s.Queue.Each([&](const std::string& k) {
      keys.push_back(k);
      return true;
    });
    if (setSize) *setSize = s.Tasks.size();
  });
  return keys;
}

TEST(TaskQueue, DeduplicatesWhileWaitingAndDrainsAfterClose) {
  TaskQueue q;
  EXPECT_TRUE(q.Push("a"));
  EXPECT_TRUE(q.Push("b"));
  EXPECT_TRUE(q.Push("a"));  // already waiting: keeps its place
  EXPECT_TRUE(q.Push(""));   // the empty string is an ordinary key
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_EQ(snapshot(q), (std::vector<std::string>{"a", "b", ""}));

  std::string k;
  ASSERT_TRUE(q.Pop(&k));
  EXPECT_EQ(k, "a");
  EXPECT_FALSE(q.Has("a"));
  EXPECT_TRUE(q.Push("a"));  // popped, so queued again behind the others
  EXPECT_EQ(q.Len(), 3u);

  q.Close();
  q.Close();  // harmless
  EXPECT_EQ(drain(q), (std::vector<std::string>{"b", "", "a"}));
  EXPECT_FALSE(q.Pop(&k));  // the end, without blocking
  EXPECT_EQ(k, "");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(TaskQueue, PushAfterCloseIsRefusedAndLogged) {
  CaptureLog cap;
  TaskQueue q;
  q.Push("kept");
  q.Close();
  EXPECT_FALSE(q.Push("late"));
  // "kept" is still waiting, but Push tests closed_ before the set, so this push is also refused
  // and logged, making two lines in all.
  EXPECT_FALSE(q.Push("kept"));
  EXPECT_FALSE(q.Has("late"));
  EXPECT_EQ(q.Len(), 1u);
  ASSERT_EQ(cap.c.lines.size(), 2u);
  EXPECT_NE(cap.c.lines[0].find("[ERROR] sync/queue.cpp:"), std::string::npos) << cap.c.lines[0];
  EXPECT_NE(cap.c.lines[0].find(": Push value to closed mq\n"), std::string::npos) << cap.c.lines[0];
  EXPECT_EQ(drain(q), std::vector<std::string>{"kept"});
}

TEST(StringQueue, ReusesTheListAfterItEmpties) {
  StringQueue s;
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.Top(), "");
  s.Push("x");
  std::string v;
  ASSERT_TRUE(s.Pop(&v));
  EXPECT_TRUE(s.Empty());
  // The stale tail must not be written through.
  s.Push("y");
  s.Push("z");
  EXPECT_EQ(s.Top(), "y");
  ASSERT_TRUE(s.Pop(&v));
  EXPECT_EQ(v, "y");
  ASSERT_TRUE(s.Pop(&v));
  EXPECT_EQ(v, "z");
  EXPECT_FALSE(s.Pop(&v));
  EXPECT_EQ(v, "");
}

// Starts a Pop on its own thread; result() waits for it.
class PendingPop {
 public:
  // The thread starts during construction and touches done_, ok_ and key_, so t_ must stay the
  // last member declared: members are built in declaration order.
  explicit PendingPop(TaskQueue& q) : t_([this, &q] {
      ok_ = q.Pop(&key_);
      done_ = true;
    }) {}
  ~PendingPop() {
    if (t_.joinable()) t_.join();
  }
  bool done() const { return done_; }
  std::pair<bool, std::string> result() {
    // Joining orders the Pop thread's writes to ok_ and key_, which are not atomic, before this
    // read.
    t_.join();
    return {ok_, key_};
  }

 private:
  std::atomic<bool> done_{false};
  bool ok_ = false;
  std::string key_;
  std::thread t_;
};

TEST(TaskQueue, BlockedPopIsReleasedByPush) {
  TaskQueue q;
  PendingPop p(q);
  // Gives the thread time to block in Pop; done() still false shows it has not returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(p.done());
  q.Push("k");
  EXPECT_EQ(p.result(), std::make_pair(true, std::string("k")));
}

TEST(TaskQueue, CloseReleasesEveryBlockedPop) {
  TaskQueue q;
  std::vector<std::unique_ptr<PendingPop>> pops;
  for (int i = 0; i < 3; i++) pops.push_back(std::make_unique<PendingPop>(q));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& p : pops) EXPECT_FALSE(p->done());
  q.Close();
  for (auto& p : pops) EXPECT_EQ(p->result(), std::make_pair(false, std::string()));
}

// Several pushers with overlapping keys, one consumer and a status reader:
// every key pushed comes out, no key ever waits twice, and the snapshot's
// list and set agree.
TEST(TaskQueue, ConcurrentPushersOneConsumer) {
  TaskQueue q;
  // Even i gives the same key to every pusher, odd i gives p*kKeys+i, unique per pusher: pusher 1
  // at i=3 pushes "k2003". That makes 1000 shared keys plus 4000 unique ones.
  constexpr int kPushers = 4, kKeys = 2000;
  std::map<std::string, int> popped;
  std::thread consumer([&] {
    std::string k;
    while (q.Pop(&k)) popped[k]++;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> badSnapshots{0};
  std::thread reader([&] {
    while (!stop) {
      size_t setSize = 0;
      auto keys = snapshot(q, &setSize);
      std::set<std::string> uniq(keys.begin(), keys.end());
      // A duplicate in the list, or a set whose size differs from the list's length, would mean a
      // snapshot was taken mid-update.
      if (uniq.size() != keys.size() || setSize != keys.size()) badSnapshots++;
    }
  });
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; p++) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kKeys; i++) {
        // Pushers share half of their keys.
        int k = (i % 2 == 0) ? i : p * kKeys + i;
        EXPECT_TRUE(q.Push("k" + std::to_string(k)));
      }
    });
  }
  for (auto& t : pushers) t.join();
  // Close comes after every pusher has joined, so no push is refused and every EXPECT_TRUE on Push
  // holds.
  q.Close();
  consumer.join();
  stop = true;
  reader.join();

  EXPECT_EQ(badSnapshots, 0);
  std::set<std::string> want;
  for (int p = 0; p < kPushers; p++)
    for (int i = 0; i < kKeys; i++) want.insert("k" + std::to_string((i % 2 == 0) ? i : p * kKeys + i));
  int total = 0;
  for (auto& [k, n] : popped) {
    EXPECT_TRUE(want.count(k)) << k;
    total += n;
  }
  EXPECT_EQ(popped.size(), want.size());
  // A shared key that is still waiting absorbs later pushes of it, so there may be fewer than 8000
  // pops; every wanted key still comes out at least once.
  EXPECT_LE(total, kPushers * kKeys);
  EXPECT_EQ(q.Len(), 0u);
}

}  // namespace
}  // namespace ostrel::sync
