// Request counters of the service, served by GET /_debug/stats so tests can
// tell which requests arrived, which succeeded and whether connections were
// reused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace ostrel::zelvaned {

enum class Endpoint { kForm, kMkblk, kBput, kMkfile, kStat, kDelete, kMove, kCopy, kChgm, kBatch, kUnknown, kCount };

inline constexpr std::array<std::string_view, size_t(Endpoint::kCount)> kEndpointNames = {
    "form", "mkblk", "bput", "mkfile", "stat", "delete", "move", "copy", "chgm", "batch", "unknown"};

enum class Fault { k5xx, kDrop, kCrc, k701, kDelay, kCount };

inline constexpr std::array<std::string_view, size_t(Fault::kCount)> kFaultNames = {"5xx", "drop", "crc", "701",
                                                                                     "delay"};

struct Stats {
  std::array<std::atomic<int64_t>, size_t(Endpoint::kCount)> requests{};
  std::array<std::atomic<int64_t>, size_t(Endpoint::kCount)> succeeded{};
  std::array<std::atomic<int64_t>, size_t(Fault::kCount)> faults{};
  std::atomic<int64_t> connections{0};

  void Arrived(Endpoint e) { requests[size_t(e)]++; }
  void Succeeded(Endpoint e) { succeeded[size_t(e)]++; }
  void Injected(Fault f) { faults[size_t(f)]++; }
};

}  // namespace ostrel::zelvaned
