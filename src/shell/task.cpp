/*
 * Pairs each task-file JSON key with a pointer into t, valid only while t lives.
 */
#include "shell/task.h"

namespace ostrel::shell {

std::vector<cc::Field> JSONFields(Task& t) {
  return {
      {"src", &t.SyncSrc},
      {"dest", &t.SyncDest},
      {"deletable", &t.Deletable},
      {"ignore_dir_structure", &t.IgnoreDirStructure},
      {"debug_level", &t.DebugLevel},
  };
}

}  // namespace ostrel::shell
