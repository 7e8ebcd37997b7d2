// The end of a watch run: SIGINT and SIGTERM. Both are blocked in every
// thread and read by one thread of their own through a signalfd, so no code
// runs in an asynchronous signal handler and no thread is interrupted.
#pragma once

#include <functional>
#include <thread>

#include "errors/error.h"

namespace ostrel::shell {

// Blocks SIGINT and SIGTERM in the calling thread. A thread inherits the mask
// of the thread that starts it, so this must run before any other thread
// starts: a thread that left them unblocked would receive them with their
// default action, ending the process without closing anything.
error BlockQuitSignals();

// A thread that waits for SIGINT and SIGTERM, blocked before with
// BlockQuitSignals, and calls onSignal for each with the signal's number and
// how many of the two have arrived so far (1 for the first).
class QuitSignals {
 public:
  using Handler = std::function<void(int signo, int count)>;

  QuitSignals() = default;
  ~QuitSignals() { Stop(); }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  error Start(Handler onSignal);
  // Ends the thread and waits for it. Signals that arrive later stay pending.
  void Stop();

 private:
  void run();

  Handler onSignal_;
  int sigFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that Stop writes to
  std::thread thread_;
};

// "SIGINT", "SIGTERM", else "signal <n>".
const char* SignalName(int signo);

}  // namespace ostrel::shell
