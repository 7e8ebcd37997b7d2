// Block contexts of the resumable upload, kept on disk under blocks/:
//
//   blocks/<id>.data   the bytes of the block received so far
//   blocks/<id>.json   its size, owner, creation time and, once complete,
//                      the SHA-1 of its bytes
//
// A context text names the block and how many of its bytes it covers:
// "<32 hex digits id>_<offset>". A chunk is written at the context's offset
// and the file cut after it, so a chunk sent again with the same context (a
// retry) replaces itself. Contexts older than the time-to-live, of another
// access key, or whose bytes are gone are invalid (701).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "zelvaned/fsutil.h"
#include "zelvaned/outcome.h"

namespace ostrel::zelvaned {

struct BlockRef {
  std::string id;
  int64_t offset = 0;
};

bool ParseContext(std::string_view ctx, BlockRef* out);
std::string MakeContext(const BlockRef& ref);

struct BlockInfo {
  int64_t size = 0;
  std::string accessKey;
  int64_t created = 0;  // Unix seconds
  std::string sha1;     // 20 bytes once the block is complete, else empty
};

class BlockStore;

// One chunk being received into a block. Holds the block's lock until it is
// destroyed; a chunk that is not finished leaves the block's context as it
// was.
class BlockChunk {
 public:
  // Appends received bytes; false (with the reason) when they would run past
  // the block's end.
  Outcome Write(const char* data, size_t n);
  // Cuts the block after the chunk and returns the new context; computes the
  // block's SHA-1 when the chunk completes it.
  Outcome Finish(BlockRef* ref);
  // Removes a block that this chunk created, when the chunk failed.
  void Discard();
  uint32_t crc32() const { return crc_; }
  int64_t received() const { return received_; }
  const BlockInfo& info() const { return info_; }

 private:
  friend class BlockStore;
  BlockStore* store_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  BlockRef ref_;
  BlockInfo info_;
  Fd fd_;
  std::string pending_;  // received bytes not yet written, for fewer, larger writes
  int64_t received_ = 0;
  uint32_t crc_ = 0;
  bool created_ = false;
};

class BlockStore {
 public:
  // ttlSeconds: how long a context stays valid after its block was made.
  error Open(const std::string& dataDir, int64_t ttlSeconds, bool sync);

  // "mkblk": a new block of size bytes owned by accessKey, ready for its
  // first chunk.
  Outcome Create(int64_t size, const std::string& accessKey, BlockChunk* chunk);
  // "bput": the next chunk of the block of ref.
  Outcome Continue(const BlockRef& ref, const std::string& accessKey, BlockChunk* chunk);

  // For "mkfile": checks that ref names a complete block of accessKey and
  // returns its information and an open descriptor of its bytes.
  Outcome OpenComplete(const BlockRef& ref, const std::string& accessKey, BlockInfo* info, Fd* data);
  void Remove(const std::string& id);

  // Removes blocks older than the time-to-live; done at most every few
  // minutes, whatever the number of calls.
  void SweepExpired(bool force = false);

 private:
  friend class BlockChunk;
  std::string DataPath(const std::string& id) const { return dir_ + "/" + id + ".data"; }
  std::string InfoPath(const std::string& id) const { return dir_ + "/" + id + ".json"; }
  std::mutex& StripeOf(const std::string& id);
  error WriteInfo(const std::string& id, const BlockInfo& info);
  // Ok, or 701 when the block is unknown, expired or not accessKey's.
  Outcome LoadInfo(const std::string& id, const std::string& accessKey, BlockInfo* info);
  void RemoveLocked(const std::string& id);

  std::string dir_, tmp_;
  int64_t ttl_ = 0;
  bool sync_ = true;
  std::array<std::mutex, 256> stripes_;
  std::mutex sweepMu_;
  int64_t lastSweep_ = 0;
};

}  // namespace ostrel::zelvaned
