// A local directory as source and destination. Keys are paths relative to
// the directory; as a destination it creates parent directories on demand and
// removes directories that a delete or rename leaves empty.
#pragma once

#include <memory>
#include <string>

#include "proto/proto.h"
#include "stg/local/leftovers.h"

namespace ostrel::stg::local {

// How the walk treats symbolic links.
enum SymlinkModes : int {
  kSymlinkKeep = 0,    // follow links to directories, report links to files as themselves
  kSymlinkSkip = 1,    // leave every link out
  kSymlinkFollow = 2,  // follow every link whose target exists
};

struct Config {
  int SymlinkMode = kSymlinkKeep;
};

class Storage : public proto::Source, public proto::Destination {
 public:
  std::string Root;  // absolute and cleaned, always ending in "/"
  int SymlinkMode = kSymlinkKeep;

  error Close() override { return {}; }
  // Root, so that a log line prints the file's whole path.
  std::string DisplayBase() override { return Root; }
  // Root without its trailing "/".
  std::string Eigen() override { return RootDir(); }
  int Features() override { return 0; }

  // The fingerprint of the file (links followed); a bare system error number
  // on failure, so a vanished file is ErrNoSuchEntry.
  error Stat(const std::string& key, proto::Entry* out) override;
  // The open file offers io::ReaderAt as well. A file that is empty when
  // opened and grows within 100 ms is still being written: ErrFileEditing.
  error Open(const std::string& key, proto::OpenedFile* out) override;
  error Walk(const proto::WalkFunc& fn) override;
  error Watch(bool deletable, proto::NotifyFunc notify, std::unique_ptr<proto::Watcher>* out) override;

  // Writes a temporary file beside the key and renames it over the key once
  // the whole stream has been copied, so a failed copy leaves the previous
  // file untouched. The first put into a directory removes the temporary
  // files that killed runs left there.
  error Put(const std::string& key, io::Reader& r, int64_t fsize, const std::string& mime) override;
  // Bare system error numbers; the key's emptied parent directories go too,
  // never the root.
  error Delete(const std::string& key) override;
  error Move(const std::string& src, const std::string& dst) override;
  // The content etag of the file, or "" when it cannot be read.
  std::string ContentEtag(const std::string& key) override;

  // Root without its trailing "/" ("/" for the file system's root).
  std::string RootDir() const { return Root.size() > 1 ? Root.substr(0, Root.size() - 1) : Root; }

 private:
  LeftoverSweeper sweeper_;
};

// The path made absolute against the working directory and cleaned.
error CleanPath(const std::string& file, std::string* out);

// A storage on rootDir; cfg may be null (mode keep). The directory itself is
// not examined here.
error New(const std::string& rootDir, const Config* cfg, std::unique_ptr<Storage>* out);

// The fingerprint of a file: its size and its modification time in units of
// 100 nanoseconds since the Unix epoch.
std::string FingerprintOf(int64_t size, int64_t mtimeNs);

}  // namespace ostrel::stg::local
