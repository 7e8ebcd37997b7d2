// A few threads that share the file-information calls of a directory listing
// with the walking thread. Examining the entries of a large directory costs a
// system call each and dominates a walk over unchanged files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::path {

class StatPool {
 public:
  // workers threads beside the caller's; none means every call runs inline.
  explicit StatPool(int workers);
  ~StatPool();
  StatPool(const StatPool&) = delete;
  StatPool& operator=(const StatPool&) = delete;

  // Calls fn(i) for every i in [0, n), on the pool's threads and the
  // caller's, and returns when all calls have returned. fn must not throw.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);

  // The number of workers worth having on this machine.
  static int DefaultWorkers();

 private:
  void Work();
  // Takes indices of the current job until none is left.
  void Drain();

  std::mutex mu_;
  std::condition_variable start_, done_;
  const std::function<void(size_t)>* fn_ = nullptr;
  size_t n_ = 0;
  size_t next_ = 0;      // the next index to hand out
  size_t finished_ = 0;  // indices whose call has returned
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::path
