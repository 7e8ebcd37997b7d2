// The watch of a local storage: turns watcher events into keys relative to the
// storage root and walks directories that appear, so files already inside
// them are reported too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "proto/proto.h"

namespace ostrel::fsw {

// Walks the tree below dir with the storage's symlink mode, calling fn once
// per file with its key relative to dir. The local storage passes its walk.
using WalkDirFn = std::function<error(const std::string& dir, int mode, const proto::WalkFunc& fn)>;

// Watches syncDir (the storage root, without its trailing "/") and calls
// notify with the key of every file that is created, changed, renamed or,
// when deletable is true, deleted. A directory created or moved into the tree
// is walked with walk(dir, walkMode, ...) and each of its files reported. When
// the kernel reports lost events, the whole of syncDir is walked again and
// every file reported (the sync engine skips the unchanged ones).
//
// notify is called from the watcher's reading thread and from one walking
// thread, possibly at the same time. Both threads belong to the returned
// watcher: its Close (or destruction) stops them and waits for them, and no
// notify call starts after Close has returned.
error Watch(const std::string& syncDir, int walkMode, bool deletable, proto::NotifyFunc notify, WalkDirFn walk,
            std::unique_ptr<proto::Watcher>* out);

}  // namespace ostrel::fsw
