/*
 * Implements StringQueue, a linked list with pointers to its oldest element and to the newest
 * element's link, and TaskQueue, which guards that list and a set of the same keys with one mutex.
 * Push adds a key to both only when the set lacks it, and Pop removes it from both. Each push
 * wakes one blocked Pop; Close wakes them all.
 */
#include "sync/queue.h"

#include "log/log.h"

namespace ostrel::sync {

StringQueue::~StringQueue() {
  while (top_ != nullptr) {
    elemSQ* e = top_;
    top_ = e->prev;
    delete e;
  }
}

void StringQueue::Push(std::string val) {
  auto* e = new elemSQ{nullptr, std::move(val)};
  if (top_ == nullptr) {
    top_ = e;
  } else {
    *tail_ = e;
  }
  // The next Push writes through this pointer, so appending needs no walk to the end of the list.
  tail_ = &e->prev;
}

bool StringQueue::Pop(std::string* val) {
  if (top_ == nullptr) {
    val->clear();
    return false;
  }
  elemSQ* e = top_;
  top_ = e->prev;
  *val = std::move(e->val);
  delete e;
  return true;
}

std::string StringQueue::Top() const { return top_ ? top_->val : std::string(); }

bool TaskQueue::Push(const std::string& task) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    log::Error("Push value to closed mq");
    return false;
  }
  if (!tasks_.insert(task).second) return true;  // already waiting: keeps its place
  mq_.Push(task);
  cond_.notify_one();
  return true;
}

bool TaskQueue::Pop(std::string* task) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (mq_.Pop(task)) {
      // The key leaves the set here, not when its work ends, so a change during processing can
      // queue it again.
      tasks_.erase(*task);
      return true;
    }
    if (closed_) return false;
    cond_.wait(lock);
  }
}

void TaskQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cond_.notify_all();
}

size_t TaskQueue::Len() {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool TaskQueue::Has(const std::string& task) {
  std::lock_guard lock(mutex_);
  return tasks_.count(task) != 0;
}

void TaskQueue::StopWorld(const std::function<void(const StatInfo&)>& stat) {
  std::lock_guard lock(mutex_);
  stat(StatInfo{mq_, tasks_});
}

}  // namespace ostrel::sync
