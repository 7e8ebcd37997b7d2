// The resumable block upload: the content is cut into blocks of 4 MiB, each
// sent as a chain of chunks ("mkblk" creates the block with the first chunk,
// "bput" appends the next ones), and "mkfile" joins the blocks' last contexts
// into the object. Blocks of all uploads run on one process-wide pool of
// workers; every chunk is checked with CRC-32 and retried.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bytes/io.h"
#include "errors/error.h"
#include "rpc/client.h"

namespace ostrel::resumable {

constexpr int kBlockBits = 22;
constexpr int64_t kBlockSize = int64_t{1} << kBlockBits;

struct Settings {
  int TaskQsize;  // capacity of the queue of block tasks
  int Workers;    // worker threads
  int ChunkSize;  // default chunk size
  int TryTimes;   // default attempts per chunk and per block
};
extern const Settings settings;

// The progress of one block, and the reply of "mkblk" and "bput".
struct BlkputRet {
  std::string Ctx;       // "ctx": the block's context; empty: not started
  std::string Checksum;  // "checksum": stored, never examined
  uint32_t Crc32 = 0;    // "crc32": the service's CRC-32 of the chunk it got
  uint32_t Offset = 0;   // "offset": bytes of the block accepted so far
  std::string Host;      // "host": where the block's next chunks go
};
error DecodeJSON(const rpc::json::Value& v, BlkputRet& out);

struct PutExtra {
  // Extra variables, sent in the "mkfile" URL as "/<name>/<Base64 value>".
  std::map<std::string, std::string> Params;
  std::string MimeType;
  int ChunkSize = 0;  // 0: settings.ChunkSize
  int TryTimes = 0;   // 0: settings.TryTimes
  // One record per block. Passing the records of a failed upload again
  // resumes every block from its last accepted chunk.
  std::vector<BlkputRet> Progresses;
  // Called on worker threads after every accepted chunk, and when a block
  // fails for good.
  std::function<void(int blkIdx, int blkSize, const BlkputRet& ret)> Notify;
  std::function<void(int blkIdx, int blkSize, const error& err)> NotifyErr;
};

extern const error ErrInvalidPutProgress;  // "invalid put progress"
extern const error ErrPutFailed;           // "resumable put failed"
extern const error ErrUnmatchedChecksum;   // "unmatched checksum"

// Adds "Authorization: <token>" to every request it forwards, except those a
// redirect has led to another origin.
class Transport : public rpc::Transport {
 public:
  Transport(std::string token, std::shared_ptr<rpc::Transport> next);
  error RoundTrip(rpc::Request& req, rpc::Response& resp) override;
  const std::shared_ptr<rpc::Transport>& NestedObject() const { return next_; }

 private:
  std::string token_;
  std::shared_ptr<rpc::Transport> next_;
};

// The client of an upload: "UpToken <uptoken>" over next (null: rpc::StdTransport()).
rpc::Client newUptokenClient(const std::string& uptoken, std::shared_ptr<rpc::Transport> next = nullptr);

// Uploads fsize bytes of f under key. The "mkfile" reply is decoded into ret
// when given. Zero fields of extra take their defaults, written back into
// extra; extra may be null. Any block that fails for good makes the upload
// fail with ErrPutFailed, without "mkfile".
error Put(rpc::Logger* l, rpc::Ret ret, const std::string& uptoken, const std::string& key, io::ReaderAt& f,
          int64_t fsize, PutExtra* extra);
// The same over a given transport under the token (tests record with one).
error Put(const std::shared_ptr<rpc::Transport>& next, rpc::Logger* l, rpc::Ret ret, const std::string& uptoken,
          const std::string& key, io::ReaderAt& f, int64_t fsize, PutExtra* extra);

// POST conf::UP_HOST/mkblk/<blockSize> with the first chunk.
error Mkblock(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, int blockSize, io::Reader* body, int size);
// POST <ret.Host>/bput/<ret.Ctx>/<ret.Offset> with the next chunk.
error Blockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, io::Reader* body, int size);
// POST conf::UP_HOST/mkfile/<fsize>[/mimeType/..][/key/..][/<name>/<value>...]
// with the blocks' contexts joined by ",".
error Mkfile(const rpc::Client& c, rpc::Logger* l, rpc::Ret ret, const std::string& key, bool hasKey, int64_t fsize,
             const PutExtra& extra);
// Uploads the rest of block blkIdx from its progress record ret.
error ResumableBlockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, io::ReaderAt& f, int blkIdx,
                        int blkSize, PutExtra& extra);

// The URL-safe, padded Base64 used in "mkfile" URLs.
std::string encode(const std::string& s);

}  // namespace ostrel::resumable
