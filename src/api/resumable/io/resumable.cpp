/*
 * Implements the block upload. Put splits fsize into 4 MiB blocks, pushes one task per block onto
 * the shared pool and waits on a Countdown. Each task calls ResumableBlockput, which sends the
 * block's first chunk with mkblk and the rest with bput, checking every reply's crc32 and offset
 * against a ChunkReader over the same bytes. The progress records in PutExtra are updated in
 * place, so a later Put with the same records resumes. Mkfile joins the blocks' contexts only when
 * every block succeeded.
 */
#include "api/resumable/io/resumable.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "api/auth/auth.h"
#include "api/conf/conf.h"
#include "api/resumable/io/pool.h"
#include "bytes/reader.h"
#include "fmt/fmt.h"
#include "log/log.h"

namespace ostrel::resumable {

// A chunk of 1 << 18 = 262144 bytes cuts a full 4194304-byte block into 16 chunks: one mkblk and
// 15 bput.
const Settings settings{16, 4, 1 << 18, 3};

const error ErrInvalidPutProgress = errors::New("invalid put progress");
const error ErrPutFailed = errors::New("resumable put failed");
const error ErrUnmatchedChecksum = errors::New("unmatched checksum");

namespace {

// One chunk of f, read at its offset while it is sent; the CRC-32 covers the
// bytes as they pass. It starts over on request, for a resend.
class ChunkReader : public io::Reader, public rpc::Rewindable {
 public:
  ChunkReader(io::ReaderAt& f, int64_t off, int64_t len) : f_(f), off_(off), len_(len) {}

  io::Result Read(std::span<char> buf) override {
    if (pos_ >= len_) return {0, io::ErrEOF};
    // Clamps the read to the chunk's end: with len_ 1000, pos_ 900 and a 4096-byte buffer, only
    // 100 bytes are read at off_ + 900.
    if (buf.size() > static_cast<uint64_t>(len_ - pos_)) buf = buf.first(static_cast<size_t>(len_ - pos_));
    auto [n, err] = f_.ReadAt(buf, off_ + pos_);
    // Only the n bytes actually read enter the CRC, so it covers exactly what was handed to the
    // sender.
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf.data()), n);
    pos_ += static_cast<int64_t>(n);
    // EOF before len_ bytes means the file is shorter than fsize and becomes ErrUnexpectedEOF. EOF
    // that arrives with the chunk complete is cleared, because the next Read reports ErrEOF from
    // the pos_ check.
    if (err == io::ErrEOF) err = pos_ < len_ ? io::ErrUnexpectedEOF : error();
    return {n, err};
  }

  // Position and CRC are reset together, so a body read again from the start hashes one copy of
  // the chunk, not two.
  error Rewind() override {
    pos_ = 0;
    crc_ = crc32_z(0, nullptr, 0);
    return {};
  }

  uint32_t crc() const { return static_cast<uint32_t>(crc_); }

 private:
  io::ReaderAt& f_;
  int64_t off_, len_;
  int64_t pos_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// Counts down finished block tasks; Put waits for zero.
class Countdown {
 public:
  explicit Countdown(int n) : n_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  // With n 0, Wait returns at once. This is how an empty file reaches mkfile without any block
  // task.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

// A TryTimes of zero or below still gives one attempt.
int attempts(int tryTimes) { return std::max(1, tryTimes); }

}  // namespace

error DecodeJSON(const rpc::json::Value& v, BlkputRet& out) {
  using rpc::json::Field;
  if (error err = rpc::json::ExpectObject(v, "BlkputRet")) return err;
  if (error err = Field(v, "ctx", out.Ctx)) return err;
  if (error err = Field(v, "checksum", out.Checksum)) return err;
  if (error err = Field(v, "crc32", out.Crc32)) return err;
  if (error err = Field(v, "offset", out.Offset)) return err;
  return Field(v, "host", out.Host);
}

std::string encode(const std::string& s) { return auth::EncodeBase64(s); }

Transport::Transport(std::string token, std::shared_ptr<rpc::Transport> next)
    : token_(std::move(token)), next_(next ? std::move(next) : rpc::StdTransport()) {}

error Transport::RoundTrip(rpc::Request& req, rpc::Response& resp) {
  if (!req.offOrigin) req.header.Set("Authorization", token_);
  return next_->RoundTrip(req, resp);
}

rpc::Client newUptokenClient(const std::string& uptoken, std::shared_ptr<rpc::Transport> next) {
  return rpc::Client(std::make_shared<Transport>("UpToken " + uptoken, std::move(next)));
}

error Mkblock(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, int blockSize, io::Reader* body, int size) {
  return c.CallWith(l, ret, conf::UP_HOST + "/mkblk/" + std::to_string(blockSize), "application/octet-stream", body,
                    size);
}

error Blockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, io::Reader* body, int size) {
  std::string url = ret.Host + "/bput/" + ret.Ctx + "/" + std::to_string(ret.Offset);
  return c.CallWith(l, ret, url, "application/octet-stream", body, size);
}

error Mkfile(const rpc::Client& c, rpc::Logger* l, rpc::Ret ret, const std::string& key, bool hasKey, int64_t fsize,
             const PutExtra& extra) {
  std::string url = conf::UP_HOST + "/mkfile/" + std::to_string(fsize);
  if (!extra.MimeType.empty()) url += "/mimeType/" + encode(extra.MimeType);
  if (hasKey) url += "/key/" + encode(key);
  for (const auto& [name, value] : extra.Params) url += fmt::Format("/%s/%s", name, encode(value));

  auto ctxs = std::make_shared<std::string>();
  // The reserve is only a capacity hint; longer contexts still append.
  ctxs->reserve(176 * extra.Progresses.size());
  for (size_t i = 0; i < extra.Progresses.size(); i++) {
    if (i) ctxs->push_back(',');
    ctxs->append(extra.Progresses[i].Ctx);
  }
  // With no blocks, ctxs stays empty and mkfile is sent with a zero-length body.
  bytes::Reader body{std::shared_ptr<const std::string>(ctxs)};
  return c.CallWith64(l, ret, url, "application/octet-stream", &body, static_cast<int64_t>(ctxs->size()));
}

error ResumableBlockput(const rpc::Client& c, rpc::Logger* l, BlkputRet& ret, io::ReaderAt& f, int blkIdx,
                        int blkSize, PutExtra& extra) {
  // Block 2, for example, starts at 2 * 4194304 = 8388608 in f.
  const int64_t blkStart = static_cast<int64_t>(blkIdx) * kBlockSize;
  const int chunkSize = extra.ChunkSize;

  // An empty context means the service holds nothing for this block. The first chunk then goes
  // through mkblk whatever Offset the record holds, and the reply's offset replaces it.
  if (ret.Ctx.empty()) {
    int bodyLength = std::min(chunkSize, blkSize);
    ChunkReader body(f, blkStart, bodyLength);
    // The reply is decoded into a copy, so a failed or mismatched answer leaves the saved record
    // as it was.
    BlkputRet reply = ret;
    if (error err = Mkblock(c, l, reply, blkSize, &body, bodyLength)) return err;
    // Both the CRC of the bytes read and the chunk length must match: after a default first chunk
    // the offset must be 262144.
    if (reply.Crc32 != body.crc() || reply.Offset != static_cast<uint32_t>(bodyLength)) return ErrUnmatchedChecksum;
    ret = reply;
    if (extra.Notify) extra.Notify(blkIdx, blkSize, ret);
  }

  // Example: with blkSize 1000 and chunkSize 300, mkblk carries 300 bytes, then bput goes out at
  // offsets 300, 600 and 900, the last with 100 bytes.
  while (ret.Offset < static_cast<uint32_t>(blkSize)) {
    int bodyLength = std::min(chunkSize, blkSize - static_cast<int>(ret.Offset));
    error err;
    for (int tries = attempts(extra.TryTimes); tries > 0; tries--) {
      // A fresh reader per attempt starts at the accepted offset, so a retry resends the same
      // bytes.
      ChunkReader body(f, blkStart + ret.Offset, bodyLength);
      BlkputRet reply = ret;
      err = Blockput(c, l, reply, &body, bodyLength);
      if (!err) {
        // The offset must advance by exactly this chunk, or the loop could
        // resend forever or skip bytes.
        if (reply.Crc32 == body.crc() && reply.Offset == ret.Offset + static_cast<uint32_t>(bodyLength)) {
          ret = reply;
          if (extra.Notify) extra.Notify(blkIdx, blkSize, ret);
          break;
        }
        log::Warn("ResumableBlockput: invalid checksum, retry");
        err = ErrUnmatchedChecksum;
      } else if (auto* info = err.As<rpc::ErrorInfo>(); info && info->Code == 701) {
        // The context is no longer valid: the block starts again with mkblk.
        ret.Ctx.clear();
        log::Warn("ResumableBlockput: invalid ctx, please retry");
        // Returning hands the cleared record back to Put's loop, whose next attempt starts the
        // block again with mkblk.
        return err;
      } else {
        log::Warn("ResumableBlockput: bput failed -", err);
      }
      if (tries > 1) log::Info("ResumableBlockput retrying ...");
    }
    // After the last attempt, err holds the last failure: a mismatch or the call's own error.
    if (err) return err;
  }
  return {};
}

error Put(const std::shared_ptr<rpc::Transport>& next, rpc::Logger* l, rpc::Ret ret, const std::string& uptoken,
          const std::string& key, io::ReaderAt& f, int64_t fsize, PutExtra* extra) {
  // The pool is fetched before the size check, so it is started even for arguments that are
  // rejected.
  Pool& pool = sharedPool();
  if (fsize < 0) return errors::New(fmt::Format("invalid content length %d", fsize));
  // Rounds up. fsize 4194305 gives (4194305 + 4194303) >> 22 = 2 blocks, and fsize 0 gives 0.
  const int64_t blockCnt = (fsize + kBlockSize - 1) >> kBlockBits;

  PutExtra local;
  if (!extra) extra = &local;
  // Empty Progresses means a fresh upload. Any other count must equal the number of blocks,
  // because each task indexes its record by block.
  if (extra->Progresses.empty()) {
    extra->Progresses.resize(static_cast<size_t>(blockCnt));
  } else if (static_cast<int64_t>(extra->Progresses.size()) != blockCnt) {
    return ErrInvalidPutProgress;
  }
  if (extra->ChunkSize <= 0) extra->ChunkSize = settings.ChunkSize;
  if (extra->TryTimes <= 0) extra->TryTimes = settings.TryTimes;
  if (!extra->Notify) extra->Notify = [](int, int, const BlkputRet&) {};
  if (!extra->NotifyErr) extra->NotifyErr = [](int, int, const error&) {};

  rpc::Client c = newUptokenClient(uptoken, next);
  // Each task calls Done exactly once, whether it succeeded or gave up. Wait therefore returns
  // only after every block is settled.
  Countdown done(static_cast<int>(blockCnt));
  std::atomic<int> failures{0};

  for (int64_t i = 0; i < blockCnt; i++) {
    int blkIdx = static_cast<int>(i);
    // Only the last block can be short: fsize 4194309 gives blocks of 4194304 and 5 bytes.
    int blkSize = static_cast<int>(i + 1 < blockCnt ? kBlockSize : fsize - i * kBlockSize);
    // The task captures c, extra, f, done and failures by reference, so Put must not return before
    // done.Wait sees every task finish.
    pool.Push([&, blkIdx, blkSize] {
      // Each task writes only its own record.
      BlkputRet& progress = extra->Progresses[static_cast<size_t>(blkIdx)];
      for (int tries = attempts(extra->TryTimes); tries > 0; tries--) {
        // After a 701 the record's context is empty, so the next attempt rebuilds the block from
        // mkblk. TryTimes bounds the block attempts here as well as the chunk attempts inside.
        error err = ResumableBlockput(c, l, progress, f, blkIdx, blkSize, *extra);
        if (!err) break;
        if (tries > 1) {
          log::Info("resumable.Put retrying ...");
          continue;
        }
        log::Warn("resumable.Put", blkIdx, "failed:", err);
        // NotifyErr receives only the last attempt's error; earlier ones are only logged.
        extra->NotifyErr(blkIdx, blkSize, err);
        failures++;
      }
      done.Done();
    });
  }
  done.Wait();

  // A failed block skips mkfile, but the records keep every accepted chunk for a later Put.
  if (failures != 0) return ErrPutFailed;
  // hasKey is passed as true, so every Put names its key in the mkfile URL.
  return Mkfile(c, l, ret, key, true, fsize, *extra);
}

error Put(rpc::Logger* l, rpc::Ret ret, const std::string& uptoken, const std::string& key, io::ReaderAt& f,
          int64_t fsize, PutExtra* extra) {
  return Put(rpc::StdTransport(), l, ret, uptoken, key, f, fsize, extra);
}

}  // namespace ostrel::resumable
