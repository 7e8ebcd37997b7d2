/*
 * Keeps resumable-upload blocks as pairs of files: a .data file with the bytes and a .json file
 * with size, owner, creation time and digest. Create or Continue takes the block's stripe lock
 * into a BlockChunk, loads or writes its information and opens the data file. The caller feeds the
 * chunk through Write and ends with Finish, or with Discard on failure. OpenComplete hands a
 * finished block's bytes on, and SweepExpired deletes blocks past their time-to-live. Both work
 * under the same stripe locks, so one block is never handled by two requests at once.
 */
#include "zelvaned/blocks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvaned/codec.h"
#include "zelvaned/content_hash.h"

namespace ostrel::zelvaned {

namespace {
using json = nlohmann::json;
// Seconds between sweeps that are not forced; calls made in between return at once.
constexpr int64_t kSweepInterval = 300;
// Chunk bytes are gathered up to 256 KiB before each pwrite.
constexpr size_t kWriteBuffer = 262144;

// Also true for an empty view; ParseContext only passes it exactly 32 characters.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int64_t Now() { return int64_t(::time(nullptr)); }

// Turns a file system error into a 500 outcome that carries its text.
Outcome Internal(const error& err) { return Outcome::Fail(500, "internal error: " + err.Error()); }
}  // namespace

// Needs exactly 32 lowercase hex digits, an underscore and a non-empty unsigned decimal, so
// "<id>_4096" gives offset 4096. Uppercase hex, a sign or an empty offset make it false, and
// out->id is then left unchanged.
bool ParseContext(std::string_view ctx, BlockRef* out) {
  if (ctx.size() < 34 || ctx[32] != '_') return false;
  std::string_view id = ctx.substr(0, 32);
  if (!IsLowerHex(id) || !ParseDecimal(ctx.substr(33), &out->offset)) return false;
  out->id = std::string(id);
  return true;
}

std::string MakeContext(const BlockRef& ref) { return ref.id + "_" + std::to_string(ref.offset); }

Outcome BlockChunk::Write(const char* data, size_t n) {
  // The chunk may not pass the block's declared size. With offset 0, size 10 and 8 bytes received,
  // a write of 3 bytes is refused and none of it is kept.
  if (ref_.offset + received_ + int64_t(n) > info_.size) return Outcome::Fail(400, "chunk runs past the end of the block");
  // The CRC covers every byte of this chunk in order, so the caller can compare it with the
  // client's value.
  crc_ = Crc32(crc_, data, n);
  received_ += int64_t(n);
  pending_.append(data, n);
  if (pending_.size() >= kWriteBuffer) {
    // The buffer starts where the received bytes end minus the buffered ones. For example, offset
    // 0 with 262144 bytes received and 262144 pending gives position 0.
    int64_t at = ref_.offset + received_ - int64_t(pending_.size());
    if (error err = WriteAll(fd_.get(), pending_.data(), pending_.size(), at)) return Internal(err);
    pending_.clear();
  }
  return Outcome::Ok();
}

Outcome BlockChunk::Finish(BlockRef* ref) {
  if (received_ == 0) return Outcome::Fail(400, "empty chunk");
  int64_t end = ref_.offset + received_;
  // Whatever is still buffered is written before the cut, so the buffer ends exactly at end.
  if (error err = WriteAll(fd_.get(), pending_.data(), pending_.size(), end - int64_t(pending_.size()))) {
    return Internal(err);
  }
  pending_.clear();
  // Cutting at end drops bytes that a longer earlier attempt left behind, so a retried chunk with
  // the same context replaces itself exactly.
  if (::ftruncate(fd_.get(), end) != 0) return Internal(errors::Syscall("ftruncate", errno));
  if (end == info_.size) {
    // The block is complete: its digest is taken now, on the worker that
    // received the last chunk, so "mkfile" only joins digests.
    Sha1 sha;
    // The whole data file is read back in 1 MiB pieces, retrying on EINTR; a read of zero bytes
    // before end counts as EIO.
    std::string buf(1 << 20, '\0');
    for (int64_t at = 0; at < end;) {
      ssize_t r = ::pread(fd_.get(), buf.data(), size_t(std::min<int64_t>(end - at, int64_t(buf.size()))), at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Internal(errors::Syscall("read", r < 0 ? errno : EIO));
      sha.Write(buf.data(), size_t(r));
      at += r;
    }
    info_.sha1 = sha.Finish();
    // The stored digest is what OpenComplete requires before it accepts the block.
    if (error err = store_->WriteInfo(ref_.id, info_)) return Internal(err);
  }
  *ref = BlockRef{ref_.id, end};
  return Outcome::Ok();
}

void BlockChunk::Discard() {
  // Only a block this chunk created is deleted, under the stripe lock the chunk still holds.
  // Clearing the flag makes a second call do nothing.
  if (created_ && store_) store_->RemoveLocked(ref_.id);
  created_ = false;
}

// Sets the paths and creates blocks/ and tmp/; the data directory itself must already exist. It
// then runs a forced sweep, so blocks that expired while the service was down are removed at once.
error BlockStore::Open(const std::string& dataDir, int64_t ttlSeconds, bool sync) {
  dir_ = dataDir + "/blocks";
  tmp_ = dataDir + "/tmp";
  ttl_ = ttlSeconds;
  sync_ = sync;
  if (error err = EnsureDir(dir_, sync_)) return err;
  if (error err = EnsureDir(tmp_, sync_)) return err;
  SweepExpired(true);
  return {};
}

// Maps an id to one of 256 mutexes by its hash. Different ids may share a stripe, which only makes
// them wait for each other.
std::mutex& BlockStore::StripeOf(const std::string& id) { return stripes_[std::hash<std::string>()(id) % stripes_.size()]; }

error BlockStore::WriteInfo(const std::string& id, const BlockInfo& info) {
  // The access key is stored as Base64 so that any bytes survive in JSON. The digest is stored as
  // hex, and only once the block is complete.
  json j{{"size", info.size}, {"accessKey", Base64Url(info.accessKey)}, {"created", info.created}};
  if (!info.sha1.empty()) j["sha1"] = HexEncode(info.sha1);
  // Contexts are not promised to outlive a crash of the machine: they are
  // replaced atomically but not flushed.
  return ReplaceFile(tmp_, InfoPath(id), j.dump(), false);
}

// Callers must hold the id's stripe lock, because an expired block is removed here.
Outcome BlockStore::LoadInfo(const std::string& id, const std::string& accessKey, BlockInfo* info) {
  std::string text;
  if (error err = ReadFile(InfoPath(id), &text)) {
    if (errors::StripPath(err) == errors::ENOENT_) return InvalidContext();
    return Internal(err);
  }
  // Parsing without exceptions turns bad JSON into a discarded value. A missing or mistyped field
  // throws from at() or get() and becomes 701 as well.
  auto j = json::parse(text, nullptr, false);
  std::string ak, sha;
  try {
    if (j.is_discarded() || !DecodeBase64Url(j.at("accessKey").get<std::string>(), &ak)) return InvalidContext();
    info->size = j.at("size").get<int64_t>();
    info->created = j.at("created").get<int64_t>();
    sha = j.value("sha1", "");
  } catch (const json::exception&) {
    return InvalidContext();
  }
  info->accessKey = ak;
  info->sha1.clear();
  // A digest whose text is not exactly 40 characters is read as absent.
  if (sha.size() == 40) {
    for (size_t i = 0; i < 40; i += 2) info->sha1.push_back(char(std::stoi(sha.substr(i, 2), nullptr, 16)));
  }
  // Expiry is checked before ownership, so an expired block is removed whoever asks. This includes
  // the sweep, which passes an empty key.
  if (Now() - info->created > ttl_) {
    RemoveLocked(id);
    return InvalidContext();
  }
  if (ak != accessKey) return InvalidContext();
  return Outcome::Ok();
}

Outcome BlockStore::Create(int64_t size, const std::string& accessKey, BlockChunk* chunk) {
  SweepExpired();
  // 16 random bytes give the 32-digit id that ParseContext expects.
  std::string id = RandomHex(16);
  chunk->store_ = this;
  // The stripe lock is taken before the files are made, so no other request sees the block
  // half-created.
  chunk->lock_ = std::unique_lock<std::mutex>(StripeOf(id));
  chunk->ref_ = BlockRef{id, 0};
  chunk->info_ = BlockInfo{size, accessKey, Now(), ""};
  chunk->created_ = true;
  // O_EXCL refuses an id whose data file already exists instead of reusing it.
  chunk->fd_ = Fd(::open(DataPath(id).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!chunk->fd_) return Internal(errors::PathError("create", DataPath(id), errno));
  if (error err = WriteInfo(id, chunk->info_)) {
    // Without its information the data file would be an orphan, so it is deleted here.
    RemoveLocked(id);
    return Internal(err);
  }
  return Outcome::Ok();
}

Outcome BlockStore::Continue(const BlockRef& ref, const std::string& accessKey, BlockChunk* chunk) {
  chunk->store_ = this;
  // The lock is taken before the information is loaded, so the checks and the chunk's writes see
  // the same block state.
  chunk->lock_ = std::unique_lock<std::mutex>(StripeOf(ref.id));
  chunk->ref_ = ref;
  Outcome o = LoadInfo(ref.id, accessKey, &chunk->info_);
  if (!o.ok()) return o;
  chunk->fd_ = Fd(::open(DataPath(ref.id).c_str(), O_RDWR | O_CLOEXEC));
  struct stat st;
  // Bytes the context claims but the file lacks were lost: start again.
  if (!chunk->fd_ || ::fstat(chunk->fd_.get(), &st) != 0 || st.st_size < ref.offset || ref.offset > chunk->info_.size) {
    return InvalidContext();
  }
  if (!chunk->info_.sha1.empty() && ref.offset < chunk->info_.size) {
    // A completed block is being rewritten: its digest no longer holds.
    chunk->info_.sha1.clear();
    if (error err = WriteInfo(ref.id, chunk->info_)) return Internal(err);
  }
  return Outcome::Ok();
}

Outcome BlockStore::OpenComplete(const BlockRef& ref, const std::string& accessKey, BlockInfo* info, Fd* data) {
  std::lock_guard<std::mutex> lock(StripeOf(ref.id));
  Outcome o = LoadInfo(ref.id, accessKey, info);
  if (!o.ok()) return o;
  // Only a context that covers the whole block, with the digest that Finish stored, is accepted.
  if (ref.offset != info->size || info->sha1.empty()) {
    return Outcome::Fail(400, "block of ctx " + MakeContext(ref) + " is not complete");
  }
  *data = Fd(::open(DataPath(ref.id).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // A data file whose length differs from the recorded size means its bytes were lost or changed.
  if (!*data || ::fstat(data->get(), &st) != 0 || st.st_size != info->size) return InvalidContext();
  return Outcome::Ok();
}

void BlockStore::Remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(StripeOf(id));
  RemoveLocked(id);
}

// Callers must hold the id's stripe lock. Unlink errors are ignored, so a block that has only one
// of its two files loses that one.
void BlockStore::RemoveLocked(const std::string& id) {
  ::unlink(InfoPath(id).c_str());
  ::unlink(DataPath(id).c_str());
}

void BlockStore::SweepExpired(bool force) {
  {
    // sweepMu_ guards only the timestamp and the scan runs outside it, so other calls made within
    // the interval return at once.
    std::lock_guard<std::mutex> lock(sweepMu_);
    int64_t now = Now();
    if (!force && now - lastSweep_ < kSweepInterval) return;
    lastSweep_ = now;
  }
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> ids;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Ids are gathered from both kinds of file, so a data file without information is seen too. An
    // id that has both files appears twice until the dedupe below.
    if (n.size() == 37 && n.compare(32, 5, ".json") == 0) ids.push_back(n.substr(0, 32));
    if (n.size() == 37 && n.compare(32, 5, ".data") == 0) ids.push_back(n.substr(0, 32));
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    // Each block is checked under its own stripe lock, so a chunk that is being written holds the
    // sweep off until it ends.
    std::lock_guard<std::mutex> lock(StripeOf(id));
    struct stat st;
    bool hasInfo = ::stat(InfoPath(id).c_str(), &st) == 0;
    BlockInfo info;
    if (!hasInfo) {
      // Bytes without information: a crash between the two files.
      if (::stat(DataPath(id).c_str(), &st) == 0 && Now() - st.st_mtime > 60) RemoveLocked(id);
      continue;
    }
    LoadInfo(id, "", &info);  // removes the block when it has expired
  }
}

}  // namespace ostrel::zelvaned
