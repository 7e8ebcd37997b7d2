// The task queue: keys still to be synchronised, first in first out, each key
// held at most once while it waits. Pop blocks until a key arrives or the
// queue is closed; a closed queue still hands out the keys that were waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace ostrel::sync {

// An unsynchronised singly linked FIFO list of strings.
class StringQueue {
 public:
  StringQueue() = default;
  StringQueue(const StringQueue&) = delete;
  StringQueue& operator=(const StringQueue&) = delete;
  ~StringQueue();

  void Push(std::string val);
  // Removes the oldest element; "" and false when empty.
  bool Pop(std::string* val);
  // The oldest value without removing it; "" when empty.
  std::string Top() const;
  bool Empty() const { return top_ == nullptr; }

  // Visits the values oldest first until fn returns false.
  template <class F>
  void Each(F&& fn) const {
    for (const elemSQ* e = top_; e != nullptr; e = e->prev) {
      if (!fn(e->val)) return;
    }
  }

 private:
  struct elemSQ {
    elemSQ* prev = nullptr;  // the element queued right after this one
    std::string val;
  };
  elemSQ* top_ = nullptr;
  // The link field of the newest element. Stale once the list empties; Push
  // tests top_ first, so it is never written through then.
  elemSQ** tail_ = &top_;
};

// A consistent view of a TaskQueue, valid only inside a StopWorld callback.
struct StatInfo {
  const StringQueue& Queue;                    // the waiting keys, oldest first
  const std::unordered_set<std::string>& Tasks;  // the same keys, as a set
};

class TaskQueue {
 public:
  // Appends task unless it is already waiting. Returns false when the queue
  // is closed: the key is dropped and "Push value to closed mq" is logged.
  bool Push(const std::string& task);
  // The oldest waiting key. Blocks while the queue is empty and open; false
  // once it is closed and empty.
  bool Pop(std::string* task);
  // Refuses further pushes and wakes every blocked Pop. Always succeeds.
  void Close();
  size_t Len();
  bool Has(const std::string& task);
  // Runs stat with the queue locked, so no key enters or leaves meanwhile.
  // stat must not call this queue.
  void StopWorld(const std::function<void(const StatInfo&)>& stat);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::unordered_set<std::string> tasks_;
  StringQueue mq_;
  bool closed_ = false;
};

}  // namespace ostrel::sync
