/*
 * Reads SIGINT and SIGTERM synchronously. BlockQuitSignals masks them, and Start opens a signalfd
 * for the same set plus an eventfd. A thread then polls both and calls the handler with a running
 * count for each signal read. Stop writes the eventfd to end the loop, joins the thread and closes
 * both descriptors.
 */
#include "shell/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ostrel::shell {

namespace {

sigset_t quitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

error BlockQuitSignals() {
  sigset_t set = quitSet();
  // pthread_sigmask returns the error number instead of setting errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr)) return errors::Syscall("pthread_sigmask", rc);
  return {};
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal";
  }
}

error QuitSignals::Start(Handler onSignal) {
  sigset_t set = quitSet();
  sigFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd_ < 0) return errors::Syscall("signalfd", errno);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    // errno is saved before close can change it.
    int e = errno;
    close(sigFd_);
    sigFd_ = -1;
    return errors::Syscall("eventfd", e);
  }
  onSignal_ = std::move(onSignal);
  thread_ = std::thread(&QuitSignals::run, this);
  return {};
}

void QuitSignals::run() {
  int count = 0;
  for (;;) {
    pollfd fds[2] = {{sigFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake from Stop is checked first, so it ends the loop even with a signal pending.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    signalfd_siginfo info;
    ssize_t n = read(sigFd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    onSignal_(static_cast<int>(info.ssi_signo), ++count);
  }
}

void QuitSignals::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (sigFd_ >= 0) close(sigFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  // Resetting both to -1 makes a second Stop, such as the destructor's after an explicit call,
  // close nothing.
  sigFd_ = wakeFd_ = -1;
}

}  // namespace ostrel::shell
