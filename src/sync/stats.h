// What one engine did during a run, for the summary line at its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ostrel::sync {

// Plain counts, copied out of the live counters.
struct Tally {
  int64_t Examined = 0;   // files the scan looked at, and keys the change feed queued
  int64_t Uploaded = 0;   // files sent to the destination
  int64_t Unchanged = 0;  // skipped: fingerprint equal to the recorded one
  int64_t Identical = 0;  // skipped: the destination already held the same content
  int64_t Deleted = 0;    // removed at the destination
  int64_t Failed = 0;     // failed uploads and deletes, retries included
  int64_t BytesSent = 0;  // bytes of the uploaded files

  Tally& operator+=(const Tally& o);
};

// Live counters, updated by the scan, the change feed and the loop.
class Stats {
 public:
  std::atomic<int64_t> Examined{0}, Uploaded{0}, Unchanged{0}, Identical{0}, Deleted{0}, Failed{0}, BytesSent{0};
  Tally Snapshot() const;
};

// "Examined 12 keys: 3 uploaded, 8 unchanged, 1 identical content, 0 deleted,
// 0 failed; sent 1.5 MiB in 2.3s (652.2 KiB/s)".
std::string Summary(const Tally& t, double seconds);

}  // namespace ostrel::sync
