// What the sync loop tells about its progress, and the implementation that
// status queries read.
#pragma once

#include <mutex>
#include <string>

namespace ostrel::sync {

class IReporter {
 public:
  virtual ~IReporter() = default;
  // No key is being processed.
  virtual void Prepare() = 0;
  // key is now being processed.
  virtual void Start(const std::string& key) = 0;
};

class Reporter : public IReporter {
 public:
  void Prepare() override;
  void Start(const std::string& key) override;
  // The key being processed, "" when none.
  std::string Get();

 private:
  std::mutex mutex_;
  std::string key_;
};

}  // namespace ostrel::sync
