// The task file: which source to sync to which destinations, and how.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cc/load.h"

namespace ostrel::shell {

struct Task {
  std::string SyncSrc;             // "src": source storage string
  std::string SyncDest;            // "dest": destination storage strings, ";" between them
  int64_t Deletable = 0;           // "deletable": non-zero deletes keys gone from the source
  int64_t IgnoreDirStructure = 0;  // "ignore_dir_structure": non-zero keeps only the last path component
  int64_t DebugLevel = 0;          // "debug_level": the logger's output level
};

std::vector<cc::Field> JSONFields(Task& t);

}  // namespace ostrel::shell
