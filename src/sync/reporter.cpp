/*
 * Keeps the key being processed under a mutex, so status queries calling Get from another thread
 * see whole updates.
 */
#include "sync/reporter.h"

namespace ostrel::sync {

void Reporter::Prepare() {
  std::lock_guard lock(mutex_);
  key_.clear();
}

void Reporter::Start(const std::string& key) {
  std::lock_guard lock(mutex_);
  key_ = key;
}

std::string Reporter::Get() {
  std::lock_guard lock(mutex_);
  return key_;
}

}  // namespace ostrel::sync
