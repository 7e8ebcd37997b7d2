// The guard against opening a file that is still being written.
#pragma once

#include <sys/stat.h>

#include <string>

#include "errors/error.h"

namespace ostrel::stg::local {

// Waits 100 ms and examines the open file fd again: ErrFileEditing when its
// size is no longer the size in opened. file names it in errors.
error isEditing(int fd, const std::string& file, const struct stat& opened);

}  // namespace ostrel::stg::local
