// The process-wide pool that runs block tasks: a bounded queue and a fixed
// set of worker threads, started once and stopped when the process ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::resumable {

class Pool {
 public:
  Pool(int queueSize, int workers);
  // Lets the workers finish the queued tasks, then joins them.
  ~Pool();
  // Queues a task, waiting while the queue is full.
  void Push(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<std::function<void()>> q_;
  size_t cap_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// The shared pool, started on first use even when several threads ask at once.
Pool& sharedPool();

}  // namespace ostrel::resumable
