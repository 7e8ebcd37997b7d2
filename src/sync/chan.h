// A bounded queue of values between threads, used for the completion and
// close signals of sync tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace ostrel::sync {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}

  // Waits while the channel is full.
  void Send(T v) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
  }

  // Sends only when there is room; false otherwise.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value.
  T Recv() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return take();
  }

  // Waits at most d for a value.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_for(lock, d, [&] { return !items_.empty(); })) return std::nullopt;
    return take();
  }

 private:
  T take() {
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  size_t capacity_;
};

}  // namespace ostrel::sync
