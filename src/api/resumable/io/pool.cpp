/*
 * Runs queued tasks on a fixed set of worker threads. Push waits while the queue holds cap_ tasks.
 * Workers take tasks in FIFO order under mu_ and run them with the lock released. The destructor
 * sets closing_, so the workers drain the queue and then exit to be joined.
 */
#include "api/resumable/io/pool.h"

#include <memory>

#include "api/resumable/io/resumable.h"

namespace ostrel::resumable {

Pool::Pool(int queueSize, int workers) : cap_(static_cast<size_t>(queueSize)) {
  for (int i = 0; i < workers; i++) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  notEmpty_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::Push(std::function<void()> task) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [this] { return q_.size() < cap_; });
  q_.push_back(std::move(task));
  lock.unlock();
  notEmpty_.notify_one();
}

void Pool::work() {
  for (;;) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return closing_ || !q_.empty(); });
    // The queue can be empty here only once closing_ is set, so every task still queued runs
    // before a worker returns.
    if (q_.empty()) return;
    auto task = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    task();
  }
}

Pool& sharedPool() {
  static std::once_flag once;
  static std::unique_ptr<Pool> pool;
  std::call_once(once, [] { pool = std::make_unique<Pool>(settings.TaskQsize, settings.Workers); });
  return *pool;
}

}  // namespace ostrel::resumable
