/*
 * Runs one indexed job at a time on fixed worker threads plus the caller. ForEach publishes the
 * job under mu_ and bumps generation_ to wake workers. Each thread then takes batches of kBatch
 * indices in Drain and runs them unlocked, and ForEach returns once finished_ reaches n_.
 */
#include "path/statpool.h"

#include <algorithm>

namespace ostrel::path {

namespace {
// Indices handed out at once: enough to keep the lock out of the way, few
// enough to share a directory of a few hundred entries.
constexpr size_t kBatch = 16;
}  // namespace

StatPool::StatPool(int workers) {
  for (int i = 0; i < workers; i++) threads_.emplace_back([this] { Work(); });
}

StatPool::~StatPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

int StatPool::DefaultWorkers() {
  // Hardware threads are clamped to 1..4 and one is left for the caller: 8 gives 3 workers, while
  // 1 or an unknown count (0) gives none.
  static const int workers = static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4)) - 1;
  return workers;
}

void StatPool::Drain() {
  std::unique_lock<std::mutex> lk(mu_);
  while (next_ < n_) {
    size_t begin = next_;
    size_t end = std::min(n_, begin + kBatch);
    next_ = end;
    // fn_ stays valid while this batch runs, because ForEach clears it only after finished_
    // reaches n_.
    const auto* fn = fn_;
    lk.unlock();
    for (size_t i = begin; i < end; i++) (*fn)(i);
    lk.lock();
    finished_ += end - begin;
    if (finished_ == n_) done_.notify_all();
  }
}

void StatPool::Work() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      start_.wait(lk, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    Drain();
  }
}

void StatPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  // Sixteen indices or fewer run inline; 17 is the smallest job that is shared.
  if (threads_.empty() || n <= kBatch) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn_ = &fn;
    n_ = n;
    next_ = 0;
    finished_ = 0;
    generation_++;
  }
  start_.notify_all();
  Drain();
  std::unique_lock<std::mutex> lk(mu_);
  done_.wait(lk, [&] { return finished_ == n_; });
  // Cleared so that a worker waking late finds next_ not below n_ and does nothing.
  fn_ = nullptr;
  n_ = 0;
  next_ = 0;
}

}  // namespace ostrel::path
