// The storage interfaces: what a sync reads from (Source) and writes to
// (Destination), the records they exchange, and their sentinel errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bytes/io.h"
#include "errors/error.h"

namespace ostrel::proto {

// What a source reports about one object. Key is relative to the storage root,
// "/" between components; Etag is a fingerprint that changes whenever the
// object may have changed.
struct Entry {
  std::string Key;
  std::string Etag;
};

// What a watcher reports: the key of an object created, changed or deleted.
struct ChangedEntry {
  std::string Key;
};

using WalkFunc = std::function<void(const Entry&, const error&)>;
using NotifyFunc = std::function<void(const ChangedEntry&)>;

// A running watch; Close stops it.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual error Close() = 0;
};

// Sentinels, bare system error numbers compared by number.
extern const error ErrNoSuchEntry;  // 2: the key does not exist
extern const error ErrFileEditing;  // 11: the object is still being written
extern const error ErrEntryExists;  // 17: the key already exists
// "partial ok": some destinations of a fan-out failed.
extern const error ErrPartialOK;

// The local fingerprint: size and edit time in base 36 (as unsigned 64-bit
// numbers), joined by "/". EtagOf(35, 36) is "z/10".
std::string EtagOf(int64_t fsize, int64_t editTime);

// An object opened for reading. The stream may also offer io::ReaderAt.
struct OpenedFile {
  std::unique_ptr<io::ReadCloser> f;
  int64_t fsize = 0;
  std::string mime;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual error Close() = 0;
  // A prefix that log lines print directly before a key.
  virtual std::string DisplayBase() = 0;
  // A stable identity, used to name the state database.
  virtual std::string Eigen() = 0;
  virtual int Features() = 0;
  // Opens the object from its first byte; ErrFileEditing while it is written.
  virtual error Open(const std::string& key, OpenedFile* out) = 0;
  // The object's current entry; ErrNoSuchEntry when the key no longer exists.
  virtual error Stat(const std::string& key, Entry* out) = 0;
  // Calls fn once per object; fn may get an error that does not end the walk.
  virtual error Walk(const WalkFunc& fn) = 0;
  // Reports changed keys (deleted ones too when deletable) until closed.
  virtual error Watch(bool deletable, NotifyFunc notify, std::unique_ptr<Watcher>* out) = 0;
};

class Destination {
 public:
  virtual ~Destination() = default;
  virtual error Close() = 0;
  // ErrNoSuchEntry when there is no such object.
  virtual error Delete(const std::string& key) = 0;
  virtual std::string DisplayBase() = 0;
  virtual std::string Eigen() = 0;
  virtual int Features() = 0;
  virtual error Move(const std::string& src, const std::string& dst) = 0;
  // Stores the fsize bytes of r under key, replacing an existing object.
  virtual error Put(const std::string& key, io::Reader& r, int64_t fsize, const std::string& mime) = 0;
  // The content etag of the stored object; empty when unknown or missing.
  virtual std::string ContentEtag(const std::string& key) = 0;
};

}  // namespace ostrel::proto
