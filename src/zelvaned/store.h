// The object store of the emulated service, kept in a data directory:
//
//   objects/<sha256(bucket)>/<sha256(key)>.json   an object's metadata
//   blobs/<random id>                             an object's bytes
//   tmp/                                          files being written
//
// File names are hashes and random identifiers, never parts of a bucket or
// key, so no name a client sends can reach outside the directory. Each
// metadata file owns its blob alone (a copy or a move links the blob under a
// new id), and an object changes only by renaming a complete, flushed
// metadata file into place: a crash leaves either the old object or the new
// one, and at worst a blob that no metadata names, which Open removes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/error.h"
#include "zelvaned/fsutil.h"
#include "zelvaned/outcome.h"

namespace ostrel::zelvaned {

struct ObjectMeta {
  std::string bucket;
  std::string key;
  int64_t fsize = 0;
  std::string hash;
  std::string mimeType;
  int64_t putTime = 0;  // in units of 100 ns since the Unix epoch
  std::string endUser;
  std::string persistentOps;
  std::string persistentNotifyUrl;
  std::string persistentPipeline;
  std::string blob;  // file name under blobs/
};

// The current time in the unit of ObjectMeta::putTime.
int64_t PutTimeNow();

// The bytes of an object being stored; the file is removed unless the store
// takes it over.
class NewBlob {
 public:
  ~NewBlob();
  error Write(const char* data, size_t n);
  // Appends n bytes of the file src from offset 0.
  error Append(int src, int64_t n);
  int64_t size() const { return size_; }

 private:
  friend class ObjectStore;
  error Flush();

  Fd fd_;
  std::string pending_;  // written bytes not yet handed to the file
  std::string name_;
  std::string path_;
  int64_t size_ = 0;
  bool kept_ = false;
};

class ObjectStore {
 public:
  // Creates the layout under dir when missing and removes what an earlier
  // crash left behind (temporary files, blobs no object names). With sync
  // off nothing is flushed to disk: a crash of the process still loses
  // nothing, a crash of the machine may.
  error Open(const std::string& dir, bool sync);

  error CreateBlob(std::unique_ptr<NewBlob>* out);

  // Stores blob as the content of meta.bucket/meta.key (meta.blob is set
  // here). With insertOnly an existing object is kept and 614 returned.
  Outcome Put(ObjectMeta meta, std::unique_ptr<NewBlob> blob, bool insertOnly);

  Outcome Stat(const std::string& bucket, const std::string& key, ObjectMeta* out);
  Outcome Delete(const std::string& bucket, const std::string& key);
  Outcome Copy(const std::string& srcBucket, const std::string& srcKey, const std::string& dstBucket,
               const std::string& dstKey, bool force);
  Outcome Move(const std::string& srcBucket, const std::string& srcKey, const std::string& dstBucket,
               const std::string& dstKey, bool force);
  Outcome ChangeMime(const std::string& bucket, const std::string& key, const std::string& mimeType);

  // Every object of a bucket, ordered by key bytes.
  error List(const std::string& bucket, std::vector<ObjectMeta>* out);

  std::string BlobPath(const ObjectMeta& meta) const { return dir_ + "/blobs/" + meta.blob; }
  const std::string& dir() const { return dir_; }
  const std::string& tmpDir() const { return tmp_; }
  bool sync() const { return sync_; }

 private:
  std::string MetaPath(const std::string& bucket, const std::string& key) const;
  std::mutex& StripeOf(const std::string& metaPath);
  // Reads a metadata file: Ok, 612 when absent, 500 on any other failure.
  Outcome ReadMeta(const std::string& path, ObjectMeta* out);
  error WriteMeta(const std::string& path, const ObjectMeta& meta);
  // A new blob name holding the same bytes as meta's blob (a hard link).
  error LinkBlob(const ObjectMeta& meta, std::string* name);
  void RemoveBlob(const std::string& name);
  Outcome Transfer(const std::string& srcBucket, const std::string& srcKey, const std::string& dstBucket,
                   const std::string& dstKey, bool force, bool move);
  error Sweep();

  std::string dir_, tmp_, blobs_, objects_;
  bool sync_ = true;
  std::array<std::mutex, 64> stripes_;
};

}  // namespace ostrel::zelvaned
