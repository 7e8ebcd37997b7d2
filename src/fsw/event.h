// One decoded inotify event record, as the watcher hands it to its callback.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::fsw {

// The events every directory watch asks for: modify, attrib, moved from/to,
// create, delete, delete self, move self, unmount and queue overflow.
inline constexpr uint32_t kWatchMask = 0x6FC6;

// Event bits, as the kernel writes them into a record.
inline constexpr uint32_t kModify = 0x2;
inline constexpr uint32_t kMovedFrom = 0x40;
inline constexpr uint32_t kMovedTo = 0x80;
inline constexpr uint32_t kCreate = 0x100;
inline constexpr uint32_t kDelete = 0x200;
inline constexpr uint32_t kDeleteSelf = 0x400;
inline constexpr uint32_t kMoveSelf = 0x800;
inline constexpr uint32_t kOverflow = 0x4000;
inline constexpr uint32_t kIgnored = 0x8000;
inline constexpr uint32_t kIsDir = 0x40000000;

// An event is a plain value: its path is resolved when the record is decoded,
// so the callback may keep it or pass it to another thread.
struct Event {
  uint32_t Mask = 0;
  uint32_t Cookie = 0;  // pairs the two halves of a rename
  int Wd = -1;          // the watch the record came from
  std::string Dir;      // path of that watch's directory (the root's parent for wd -1)
  std::string Name;     // name inside Dir; empty for an event about Dir itself

  bool IsDir() const { return Mask & kIsDir; }
  bool IsCreate() const { return Mask & (kCreate | kMovedTo); }
  bool IsDelete() const { return Mask & (kDelete | kDeleteSelf); }
  bool IsRename() const { return Mask & (kMovedFrom | kMoveSelf); }
  // The kernel dropped events: its queue was full.
  bool IsOverflow() const { return Mask & kOverflow; }

  // Dir + "/" + Name; ends in "/" for an event about a watched directory itself.
  std::string Path() const { return Dir + "/" + Name; }
  // The quoted path, the mask in hex, the names of its bits and the cookie:
  //   "/data/a.txt": 0x2 == IN_MODIFY 0
  std::string String() const;
};

}  // namespace ostrel::fsw
