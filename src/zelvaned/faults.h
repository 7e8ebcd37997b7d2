// Seeded fault injection: every decision is one draw from a single
// generator, so a run with the same seed and the same order of requests
// injects the same faults.
#pragma once

#include <mutex>
#include <random>

#include "zelvaned/options.h"

namespace ostrel::zelvaned {

class FaultInjector {
 public:
  explicit FaultInjector(const FaultOptions& o) : o_(o), rng_(o.seed) {}

  const FaultOptions& options() const { return o_; }
  // True with probability p; never draws when p is 0, so faults that are off
  // do not shift the sequence of the others.
  bool Draw(double p) {
    if (p <= 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }

 private:
  FaultOptions o_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

}  // namespace ostrel::zelvaned
