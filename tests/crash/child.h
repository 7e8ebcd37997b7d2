// Child: runs a program as a child process that a test can kill at a moment
// of its choosing. Standard output and standard error go to files, so the
// child never blocks on a full pipe however long the test waits before it
// collects them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/files.h"
#include "e2e/ostrel_process.h"

namespace ostrel::crash {

class Child {
 public:
  // Starts bin with args; env overrides the inherited environment (a value
  // sets a variable, nullopt removes it). outPath and errPath receive the
  // child's standard output and standard error.
  Child(const std::string& bin, const std::vector<std::string>& args, const e2e::EnvOverrides& env,
        std::string outPath, std::string errPath)
      : outPath_(std::move(outPath)), errPath_(std::move(errPath)) {
    std::vector<std::string> envStrings = e2e::Environment(env);
    std::vector<std::string> argStrings = {bin};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> envp = e2e::CStrings(envStrings), argv = e2e::CStrings(argStrings);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
  }

  // A child still running when its owner goes away is killed and reaped.
  ~Child() {
    if (!reaped_) Kill();
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits up to timeout for the child to end by itself; true when it has.
  bool WaitFor(std::chrono::microseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Reap(WNOHANG)) return true;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::microseconds(0)) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::microseconds(500)));
    }
  }

  // Sends SIGKILL to this child (by its PID) unless it has already ended,
  // and reaps it. True when the signal ended it, false when it had exited
  // by itself before the signal could land.
  bool Kill() {
    if (pid_ <= 0 || reaped_) return false;
    ::kill(pid_, SIGKILL);
    Reap(0);
    return killed();
  }

  bool killed() const { return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL; }
  // The exit status, or -1 when the child did not exit normally.
  int exitStatus() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

  std::string out() const { return e2e::ReadFile(outPath_); }
  std::string err() const { return e2e::ReadFile(errPath_); }

 private:
  bool Reap(int flags) {
    if (pid_ <= 0) return true;
    if (reaped_) return true;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, flags);
      if (r == pid_) {
        reaped_ = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }

  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace ostrel::crash
