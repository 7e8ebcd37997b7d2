// The walk of a local tree: every file below a directory, depth first in byte
// order of names, as an Entry with its key and fingerprint, leaving out what
// the tree's ignore file names.
#pragma once

#include <string>

#include "proto/proto.h"

namespace ostrel::stg::local {

// "src must be a directory".
extern const error ErrNotDirectory;

// The ignore files tried in the walked root, in this order; the first that
// loads is used.
extern const char* const kIgnoreFiles[2];

// Walks dir (a trailing "/" is tolerated) with the symlink mode (kSymlinkKeep,
// kSymlinkSkip or kSymlinkFollow) and calls fn once per file, in walk order,
// with its key relative to dir and no error. A directory that cannot be
// listed ends the walk with that error.
error Walk(const std::string& dir, int mode, const proto::WalkFunc& fn);

}  // namespace ostrel::stg::local
