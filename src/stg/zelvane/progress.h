// Progress of one large upload: bytes done, rate and time left, reported at
// Info every few seconds, or as one updating line when standard error is a
// terminal. Nothing is shown when the log level is above Info.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ostrel::stg::zelvane {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  Progress(std::string key, int64_t total);
  ~Progress() { Finish(); }

  // A chunk of block blkIdx was accepted; offset is the block's bytes so far.
  // Called from the upload's worker threads.
  void Chunk(int blkIdx, uint32_t offset);
  // Ends the display (clears the terminal line).
  void Finish();

  // The text of one report, for the given bytes done and elapsed seconds.
  static std::string Describe(const std::string& key, int64_t done, int64_t total, double seconds);

 private:
  void Report(Clock::time_point now);

  std::mutex mu_;
  std::string key_;
  int64_t total_;
  std::map<int, uint32_t> blocks_;
  int64_t done_ = 0;
  Clock::time_point start_;
  Clock::time_point last_;
  bool enabled_;
  bool tty_;
  bool lineShown_ = false;
  bool finished_ = false;
};

}  // namespace ostrel::stg::zelvane
