/*
 * Keeps objects as files. Each object is a JSON metadata file at a path hashed from its bucket and
 * key, and that file names a separate blob file holding the bytes. Uploads write into a NewBlob,
 * which Put flushes and syncs before switching the metadata under a per-path stripe lock. Copy and
 * Move hard-link the blob under a new name, so each metadata file owns its own blob name. A
 * replaced or deleted blob is unlinked only after no metadata names it. Open must run first, since
 * it sets every directory path the other methods build on and sweeps what a crash left.
 */
#include "zelvaned/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "zelvaned/codec.h"

namespace ostrel::zelvaned {

namespace {
using json = nlohmann::json;

Outcome Internal(const error& err) { return Outcome::Fail(500, "internal error: " + err.Error()); }

// Bucket and key are stored as URL-safe Base64 because they may hold any bytes, such as a NUL or
// 0xff, which a JSON string cannot carry faithfully when they are not valid UTF-8; MetaFromJson
// decodes them back.
json MetaToJson(const ObjectMeta& m) {
  return json{{"bucket", Base64Url(m.bucket)},
              {"key", Base64Url(m.key)},
              {"fsize", m.fsize},
              {"hash", m.hash},
              {"mimeType", m.mimeType},
              {"putTime", m.putTime},
              {"endUser", m.endUser},
              {"persistentOps", m.persistentOps},
              {"persistentNotifyUrl", m.persistentNotifyUrl},
              {"persistentPipeline", m.persistentPipeline},
              {"blob", m.blob}};
}

bool MetaFromJson(const std::string& text, ObjectMeta* m) {
  // Parsing without exceptions: malformed text such as a truncated {"bucket": yields a discarded
  // value instead of throwing.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // at() throws when a required member is missing and get() throws on a wrong type; both end as
  // false. endUser and the three persistent members are optional and default to the empty string.
  try {
    if (!DecodeBase64Url(j.at("bucket").get<std::string>(), &m->bucket) ||
        !DecodeBase64Url(j.at("key").get<std::string>(), &m->key)) {
      return false;
    }
    m->fsize = j.at("fsize").get<int64_t>();
    m->hash = j.at("hash").get<std::string>();
    m->mimeType = j.at("mimeType").get<std::string>();
    m->putTime = j.at("putTime").get<int64_t>();
    m->endUser = j.value("endUser", "");
    m->persistentOps = j.value("persistentOps", "");
    m->persistentNotifyUrl = j.value("persistentNotifyUrl", "");
    m->persistentPipeline = j.value("persistentPipeline", "");
    m->blob = j.at("blob").get<std::string>();
  } catch (const json::exception&) {
    return false;
  }
  // A blob name is always a hex identifier; anything else is not ours.
  return m->blob.size() == 32 &&
         std::all_of(m->blob.begin(), m->blob.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Names in a directory, without "." and "..".
error ListDir(const std::string& dir, std::vector<std::string>* names) {
  // The vector is cleared first, since Sweep reuses one vector for several directories.
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errors::PathError("opendir", dir, errno);
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
  }
  ::closedir(d);
  return {};
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

int64_t PutTimeNow() {
  using namespace std::chrono;
  // Nanoseconds divided by 100: a clock 1.5 s past the epoch reads 1,500,000,000 ns and gives
  // 15,000,000.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

NewBlob::~NewBlob() {
  // path_ is empty when CreateBlob failed, so nothing is unlinked; once Put commits the blob,
  // kept_ stops the removal.
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

error NewBlob::Write(const char* data, size_t n) {
  // Bytes collect in memory and go to the file once 1 MiB (1,048,576 bytes) is pending. size_
  // counts them at once, so size() includes bytes not yet flushed.
  pending_.append(data, n);
  size_ += int64_t(n);
  return pending_.size() >= (size_t(1) << 20) ? Flush() : error();
}

error NewBlob::Flush() {
  error err = WriteAll(fd_.get(), pending_.data(), pending_.size());
  pending_.clear();
  return err;
}

error NewBlob::Append(int src, int64_t n) {
  // Buffered bytes are flushed first so they land in the file before the copied ones, keeping the
  // order in which the data was given.
  if (error err = Flush()) return err;
  // The source is read through this offset, starting at 0, not through src's own file position.
  loff_t in = 0;
  while (n > 0) {
    ssize_t c = ::copy_file_range(src, &in, fd_.get(), nullptr, size_t(n), 0);
    if (c < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      // No kernel copy between these files: copy through a buffer.
      std::string buf(1 << 20, '\0');
      while (n > 0) {
        // pread continues from in, where any earlier kernel copy stopped, so no byte is copied
        // twice. Write advances size_ itself, so only the kernel path below adds to size_.
        ssize_t r = ::pread(src, buf.data(), size_t(std::min<int64_t>(n, int64_t(buf.size()))), in);
        if (r < 0 && errno == EINTR) continue;
        // A read of zero bytes before n is reached means the source is shorter than announced,
        // reported as EIO.
        if (r <= 0) return errors::Syscall("read", r < 0 ? errno : EIO);
        if (error err = Write(buf.data(), size_t(r))) return err;
        in += r;
        n -= r;
      }
      return {};
    }
    if (c < 0) {
      if (errno == EINTR) continue;
      return errors::Syscall("copy_file_range", errno);
    }
    if (c == 0) return errors::Syscall("copy_file_range", EIO);  // the source is shorter than announced
    // The kernel writes straight to fd_, bypassing pending_ and Write, so size_ is advanced here.
    size_ += c;
    n -= c;
  }
  return {};
}

error ObjectStore::Open(const std::string& dir, bool sync) {
  // Trailing slashes are trimmed but a lone "/" is kept, so "/data//" becomes "/data" and the
  // derived paths get single separators.
  dir_ = dir;
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  sync_ = sync;
  tmp_ = dir_ + "/tmp";
  blobs_ = dir_ + "/blobs";
  objects_ = dir_ + "/objects";
  // dir_ comes first so the three subdirectories have a parent to be created in.
  for (const auto& d : {dir_, tmp_, blobs_, objects_}) {
    if (error err = EnsureDir(d, sync_)) return err;
  }
  return Sweep();
}

error ObjectStore::Sweep() {
  std::vector<std::string> names;
  if (error err = ListDir(tmp_, &names)) return err;
  // Everything in tmp/ is removed; unlink failures are ignored.
  for (const auto& n : names) ::unlink((tmp_ + "/" + n).c_str());

  // A blob survives only when some readable metadata file names it; this set collects those names
  // across all bucket directories.
  std::set<std::string> referenced;
  std::vector<std::string> buckets;
  if (error err = ListDir(objects_, &buckets)) return err;
  for (const auto& b : buckets) {
    std::string bdir = objects_ + "/" + b;
    if (error err = ListDir(bdir, &names)) return err;
    for (const auto& n : names) {
      // Only .json entries are metadata; other names in a bucket directory are ignored.
      if (!EndsWith(n, ".json")) continue;
      std::string text;
      ObjectMeta m;
      if (ReadFile(bdir + "/" + n, &text) || !MetaFromJson(text, &m)) {
        // An unreadable file is logged and skipped rather than failing Open, so one damaged object
        // does not stop the store from opening.
        log::Warnf("zelvaned: unreadable object metadata %s left in place", bdir + "/" + n);
        continue;
      }
      referenced.insert(m.blob);
    }
  }
  if (error err = ListDir(blobs_, &names)) return err;
  for (const auto& n : names) {
    // Any blob that no readable metadata names is unlinked, such as the bytes of an upload whose
    // Put never wrote its metadata.
    if (!referenced.count(n)) ::unlink((blobs_ + "/" + n).c_str());
  }
  return {};
}

std::string ObjectStore::MetaPath(const std::string& bucket, const std::string& key) const {
  // Both names are SHA-256 hex digests, so a bucket or key of any bytes, "../x" included, maps to
  // fixed-shape file names inside objects/.
  return objects_ + "/" + Sha256Hex(bucket) + "/" + Sha256Hex(key) + ".json";
}

std::mutex& ObjectStore::StripeOf(const std::string& metaPath) {
  // Paths share 64 mutexes by hash; two different keys that land on the same stripe only wait for
  // each other.
  return stripes_[std::hash<std::string>()(metaPath) % stripes_.size()];
}

error ObjectStore::CreateBlob(std::unique_ptr<NewBlob>* out) {
  auto blob = std::make_unique<NewBlob>();
  blob->name_ = RandomHex(16);
  blob->path_ = blobs_ + "/" + blob->name_;
  // O_EXCL makes a clash with an existing blob name fail instead of truncating that blob.
  blob->fd_ = Fd(::open(blob->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!blob->fd_) {
    // errno is saved before the strings below are built, since allocation may change it.
    int e = errno;
    // Clearing path_ keeps the destructor of this discarded blob from unlinking a file it did not
    // create, such as the existing blob behind an EEXIST.
    blob->path_.clear();
    return errors::PathError("create", blobs_ + "/" + blob->name_, e);
  }
  *out = std::move(blob);
  return {};
}

Outcome ObjectStore::ReadMeta(const std::string& path, ObjectMeta* out) {
  std::string text;
  if (error err = ReadFile(path, &text)) {
    // Only a missing file counts as absent (612). A file that exists but does not parse gives 500,
    // so Put and Transfer refuse to write over it.
    if (errors::StripPath(err) == errors::ENOENT_) return NoSuchEntry();
    return Internal(err);
  }
  if (!MetaFromJson(text, out)) return Outcome::Fail(500, "internal error: damaged object metadata");
  return Outcome::Ok();
}

error ObjectStore::WriteMeta(const std::string& path, const ObjectMeta& meta) {
  // The bucket directory does not exist yet before the first object of a bucket is written.
  if (error err = EnsureDir(DirOf(path), sync_)) return err;
  std::string text = MetaToJson(meta).dump(-1, ' ', false, json::error_handler_t::replace);
  // The text is staged under tmp_, the directory Sweep empties on Open.
  return ReplaceFile(tmp_, path, text, sync_);
}

error ObjectStore::LinkBlob(const ObjectMeta& meta, std::string* name) {
  *name = RandomHex(16);
  std::string to = blobs_ + "/" + *name;
  if (::link(BlobPath(meta).c_str(), to.c_str()) != 0) return errors::PathError("link", to, errno);
  // The blobs directory is synced so the new link is durable before any metadata naming it is
  // written.
  return SyncDir(blobs_, sync_);
}

void ObjectStore::RemoveBlob(const std::string& name) { ::unlink((blobs_ + "/" + name).c_str()); }

Outcome ObjectStore::Put(ObjectMeta meta, std::unique_ptr<NewBlob> blob, bool insertOnly) {
  // The bytes are made durable before the lock: only the switch of the
  // metadata is serialised per key.
  if (error err = blob->Flush()) return Internal(err);
  if (error err = SyncFd(blob->fd_.get(), blob->path_, sync_)) return Internal(err);
  blob->fd_.Reset();
  if (error err = SyncDir(blobs_, sync_)) return Internal(err);
  // The blob name and fsize come from the blob and override whatever the caller set; fsize counts
  // every byte given to Write or Append.
  meta.blob = blob->name_;
  meta.fsize = blob->size_;

  std::string path = MetaPath(meta.bucket, meta.key);
  std::lock_guard<std::mutex> lock(StripeOf(path));
  ObjectMeta old;
  Outcome had = ReadMeta(path, &old);
  // A damaged existing metadata file stops the Put with 500 instead of being overwritten.
  if (!had.ok() && had.code != kNoSuchEntry) return had;
  // With insertOnly the existing object wins. kept_ is still false here, so the new blob file is
  // unlinked when blob is destroyed.
  if (had.ok() && insertOnly) return EntryExists();
  if (error err = WriteMeta(path, meta)) return Internal(err);
  // kept_ is set only after the new metadata is in place; any earlier return lets the destructor
  // remove the blob.
  blob->kept_ = true;
  // The old blob goes only after no metadata names it; a crash before this line leaves an orphan
  // that the next Open sweeps.
  if (had.ok()) RemoveBlob(old.blob);
  return Outcome::Ok();
}

Outcome ObjectStore::Stat(const std::string& bucket, const std::string& key, ObjectMeta* out) {
  return ReadMeta(MetaPath(bucket, key), out);
}

Outcome ObjectStore::Delete(const std::string& bucket, const std::string& key) {
  std::string path = MetaPath(bucket, key);
  std::lock_guard<std::mutex> lock(StripeOf(path));
  ObjectMeta m;
  Outcome had = ReadMeta(path, &m);
  if (!had.ok()) return had;
  // The metadata goes first and the blob last, so a crash in between leaves an orphan blob rather
  // than metadata naming a missing file.
  if (::unlink(path.c_str()) != 0) return Internal(errors::PathError("unlink", path, errno));
  if (error err = SyncDir(DirOf(path), sync_)) return Internal(err);
  RemoveBlob(m.blob);
  return Outcome::Ok();
}

Outcome ObjectStore::Copy(const std::string& srcBucket, const std::string& srcKey, const std::string& dstBucket,
                          const std::string& dstKey, bool force) {
  return Transfer(srcBucket, srcKey, dstBucket, dstKey, force, false);
}

Outcome ObjectStore::Move(const std::string& srcBucket, const std::string& srcKey, const std::string& dstBucket,
                          const std::string& dstKey, bool force) {
  return Transfer(srcBucket, srcKey, dstBucket, dstKey, force, true);
}

Outcome ObjectStore::Transfer(const std::string& srcBucket, const std::string& srcKey, const std::string& dstBucket,
                              const std::string& dstKey, bool force, bool move) {
  std::string src = MetaPath(srcBucket, srcKey), dst = MetaPath(dstBucket, dstKey);
  // Both stripes are taken in address order, so transfers between the same two keys in opposite
  // directions cannot deadlock. When both paths share a stripe it is locked once, since one thread
  // cannot lock a std::mutex twice.
  std::mutex* a = &StripeOf(src);
  std::mutex* b = &StripeOf(dst);
  if (a > b) std::swap(a, b);
  std::unique_lock<std::mutex> la(*a);
  std::unique_lock<std::mutex> lb;
  if (b != a) lb = std::unique_lock<std::mutex>(*b);

  ObjectMeta m;
  Outcome had = ReadMeta(src, &m);
  if (!had.ok()) return had;
  ObjectMeta old;
  Outcome taken = ReadMeta(dst, &old);
  if (!taken.ok() && taken.code != kNoSuchEntry) return taken;
  // A destination that exists without force gives 614, even when it is the source itself; with
  // force the old destination is replaced below.
  if (taken.ok() && !force) return EntryExists();
  // Onto itself with force: nothing to do. Doing the steps anyway would
  // delete the object a move just wrote.
  if (src == dst) return Outcome::Ok();

  ObjectMeta copy = m;
  copy.bucket = dstBucket;
  copy.key = dstKey;
  // A copy counts as a new upload and gets the current time; a move keeps the original putTime.
  if (!move) copy.putTime = PutTimeNow();
  if (error err = LinkBlob(m, &copy.blob)) return Internal(err);
  if (error err = WriteMeta(dst, copy)) {
    // The new link is dropped when its metadata could not be written, so it does not stay behind
    // as an orphan.
    RemoveBlob(copy.blob);
    return Internal(err);
  }
  if (taken.ok()) RemoveBlob(old.blob);
  if (move) {
    // For a move the source metadata is unlinked before its blob, in the same order as Delete.
    if (::unlink(src.c_str()) != 0) return Internal(errors::PathError("unlink", src, errno));
    if (error err = SyncDir(DirOf(src), sync_)) return Internal(err);
    RemoveBlob(m.blob);
  }
  return Outcome::Ok();
}

Outcome ObjectStore::ChangeMime(const std::string& bucket, const std::string& key, const std::string& mimeType) {
  std::string path = MetaPath(bucket, key);
  std::lock_guard<std::mutex> lock(StripeOf(path));
  ObjectMeta m;
  Outcome had = ReadMeta(path, &m);
  if (!had.ok()) return had;
  // Only the metadata is rewritten; the blob and the other fields stay as they were.
  m.mimeType = mimeType;
  if (error err = WriteMeta(path, m)) return Internal(err);
  return Outcome::Ok();
}

error ObjectStore::List(const std::string& bucket, std::vector<ObjectMeta>* out) {
  out->clear();
  std::string bdir = objects_ + "/" + Sha256Hex(bucket);
  std::vector<std::string> names;
  if (error err = ListDir(bdir, &names)) {
    // A bucket without a directory lists as empty rather than failing.
    if (errors::StripPath(err) == errors::ENOENT_) return {};
    return err;
  }
  for (const auto& n : names) {
    if (!EndsWith(n, ".json")) continue;
    // Damaged metadata is skipped the same way as a vanished file, since ReadMeta fails for both.
    ObjectMeta m;
    // An object deleted while listing is simply not listed.
    if (ReadMeta(bdir + "/" + n, &m).ok()) out->push_back(std::move(m));
  }
  // File names are hashes in directory order, so the keys are sorted here. std::string compares
  // bytes as unsigned, so "" comes first and "\xff" comes after "b".
  std::sort(out->begin(), out->end(), [](const ObjectMeta& x, const ObjectMeta& y) { return x.key < y.key; });
  return {};
}

}  // namespace ostrel::zelvaned
