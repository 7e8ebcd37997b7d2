// In-memory storages and state store for the engine's, sync job's and
// service's unit tests: a map of keys with injectable per-key failures and a
// record of every destination call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "log/log.h"
#include "proto/proto.h"

namespace ostrel::testing {

struct MemFile {
  std::string data;
  std::string etag;  // the fingerprint Stat and Walk report
};

// The shared state behind a MemSource and a MemDest. Tests fill it before a
// run and read it afterwards; the storages lock it for every call.
struct MemStore {
  std::mutex mu;
  std::map<std::string, MemFile> files;
  // Failures injected per key.
  std::map<std::string, error> statErr, openErr, putErr, deleteErr;
  // What ContentEtag reports per key ("" when absent).
  std::map<std::string, std::string> contentEtag;
  // Errors the walk hands to its callback before the files, and the error
  // that ends the walk.
  std::vector<error> walkReports;
  error walkErr;
  // The callback of a running watch, and the failure Watch is to return.
  proto::NotifyFunc notify;
  bool watchDeletable = false;
  error watchErr;
  // What happened.
  std::vector<std::string> puts, deletes, etagQueries;
  int readersOpen = 0;
  bool closed = false;
};

class OwnedReader : public io::ReadCloser {
 public:
  OwnedReader(std::string data, std::shared_ptr<MemStore> s) : data_(std::move(data)), r_(data_), s_(std::move(s)) {}
  io::Result Read(std::span<char> buf) override { return r_.Read(buf); }
  error Close() override {
    if (!closed_) {
      std::lock_guard l(s_->mu);
      s_->readersOpen--;
      closed_ = true;
    }
    return {};
  }

 private:
  std::string data_;
  io::StringReader r_;
  std::shared_ptr<MemStore> s_;
  bool closed_ = false;
};

// Closing the watch drops its callback.
class MemWatcher : public proto::Watcher {
 public:
  explicit MemWatcher(std::shared_ptr<MemStore> s) : s_(std::move(s)) {}
  error Close() override {
    std::lock_guard l(s_->mu);
    s_->notify = nullptr;
    return {};
  }

 private:
  std::shared_ptr<MemStore> s_;
};

class MemSource : public proto::Source {
 public:
  MemSource(std::shared_ptr<MemStore> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  error Close() override {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    return {};
  }
  std::string DisplayBase() override { return name_ + "/"; }
  std::string Eigen() override { return name_; }
  int Features() override { return 0; }
  error Open(const std::string& key, proto::OpenedFile* out) override {
    std::lock_guard l(s_->mu);
    if (auto it = s_->openErr.find(key); it != s_->openErr.end()) return it->second;
    auto it = s_->files.find(key);
    if (it == s_->files.end()) return errors::PathError("open", name_ + "/" + key, 2);
    out->f = std::make_unique<OwnedReader>(it->second.data, s_);
    out->fsize = static_cast<int64_t>(it->second.data.size());
    out->mime = "text/plain";
    s_->readersOpen++;
    return {};
  }
  error Stat(const std::string& key, proto::Entry* out) override {
    std::lock_guard l(s_->mu);
    if (auto it = s_->statErr.find(key); it != s_->statErr.end()) return it->second;
    auto it = s_->files.find(key);
    if (it == s_->files.end()) return proto::ErrNoSuchEntry;
    *out = proto::Entry{key, it->second.etag};
    return {};
  }
  error Walk(const proto::WalkFunc& fn) override {
    std::vector<error> reports;
    std::vector<proto::Entry> entries;
    error end;
    {
      std::lock_guard l(s_->mu);
      reports = s_->walkReports;
      for (auto& [k, f] : s_->files) entries.push_back({k, f.etag});
      end = s_->walkErr;
    }
    for (auto& e : reports) fn(proto::Entry{}, e);
    for (auto& e : entries) fn(e, error());
    return end;
  }
  error Watch(bool deletable, proto::NotifyFunc notify, std::unique_ptr<proto::Watcher>* out) override {
    std::lock_guard l(s_->mu);
    if (s_->watchErr) return s_->watchErr;
    s_->notify = std::move(notify);
    s_->watchDeletable = deletable;
    *out = std::make_unique<MemWatcher>(s_);
    return {};
  }

 private:
  std::shared_ptr<MemStore> s_;
  std::string name_;
};

class MemDest : public proto::Destination {
 public:
  MemDest(std::shared_ptr<MemStore> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  error Close() override {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    return {};
  }
  error Delete(const std::string& key) override {
    std::lock_guard l(s_->mu);
    s_->deletes.push_back(key);
    if (auto it = s_->deleteErr.find(key); it != s_->deleteErr.end()) return it->second;
    if (s_->files.erase(key) == 0) return proto::ErrNoSuchEntry;
    return {};
  }
  std::string DisplayBase() override { return name_ + "/"; }
  std::string Eigen() override { return name_; }
  int Features() override { return 0; }
  error Move(const std::string&, const std::string&) override { return errors::EINVAL_; }
  error Put(const std::string& key, io::Reader& r, int64_t, const std::string&) override {
    std::string data;
    error err = io::ReadAll(r, data);
    std::lock_guard l(s_->mu);
    s_->puts.push_back(key);
    if (err) return err;
    if (auto it = s_->putErr.find(key); it != s_->putErr.end()) return it->second;
    s_->files[key] = MemFile{data, "put"};
    return {};
  }
  std::string ContentEtag(const std::string& key) override {
    std::lock_guard l(s_->mu);
    s_->etagQueries.push_back(key);
    auto it = s_->contentEtag.find(key);
    return it == s_->contentEtag.end() ? "" : it->second;
  }

 private:
  std::shared_ptr<MemStore> s_;
  std::string name_;
};

// A state store in memory with injectable failures.
class MemDB : public db::DB {
 public:
  error Close() override {
    std::lock_guard l(mu);
    closed = true;
    return {};
  }
  error Delete(const std::string& key) override {
    std::lock_guard l(mu);
    if (deleteErr) return deleteErr;
    records.erase(key);
    return {};
  }
  error Get(const std::string& key, std::string* value) override {
    std::lock_guard l(mu);
    if (getErr) return getErr;
    auto it = records.find(key);
    if (it == records.end()) return db::ErrNotFound;
    *value = it->second;
    return {};
  }
  error Put(const std::string& key, const std::string& value) override {
    std::lock_guard l(mu);
    if (putErr) return putErr;
    records[key] = value;
    return {};
  }

  std::mutex mu;
  std::map<std::string, std::string> records;
  error getErr, putErr, deleteErr;
  bool closed = false;
};

// Routes the process logger into memory, at the given output level, for the
// lifetime of the object.
class LogCapture : public log::Sink {
 public:
  explicit LogCapture(int level = log::Ldebug) : oldLevel_(log::Std().OutputLevel()) {
    log::Std().SetOutput(this);
    log::Std().SetOutputLevel(level);
  }
  ~LogCapture() override {
    static log::FdSink stderrSink(2);
    log::Std().SetOutput(&stderrSink);
    log::Std().SetOutputLevel(oldLevel_);
  }
  error Write(std::string_view line) override {
    std::lock_guard l(mu_);
    text_ += line;
    return {};
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int oldLevel_;
};

}  // namespace ostrel::testing
