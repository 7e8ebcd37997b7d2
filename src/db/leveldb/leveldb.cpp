#include "db/leveldb/leveldb.h"

#include <leveldb/db.h>

namespace ostrel::leveldb {

namespace {

// Created once and shared by every store: reads and writes use the defaults
// (a write is not forced to stable storage before it returns).
const ::leveldb::ReadOptions& readOptions() {
  static const ::leveldb::ReadOptions o;
  return o;
}
const ::leveldb::WriteOptions& writeOptions() {
  static const ::leveldb::WriteOptions o;
  return o;
}

error fromStatus(const ::leveldb::Status& s) {
  if (s.ok()) return {};
  if (s.IsNotFound()) return db::ErrNotFound;
  return errors::New("leveldb: " + s.ToString());
}

const error& errClosed() {
  static const error e = errors::New("leveldb: closed");
  return e;
}

}  // namespace

DB::~DB() { Close(); }

error DB::Close() {
  delete Impl;  // releases the directory lock
  Impl = nullptr;
  return {};
}

error DB::Delete(const std::string& key) {
  if (!Impl) return errClosed();
  // LevelDB writes a tombstone and does not report a missing key.
  return fromStatus(Impl->Delete(writeOptions(), key));
}

error DB::Get(const std::string& key, std::string* value) {
  if (!Impl) return errClosed();
  return fromStatus(Impl->Get(readOptions(), key, value));
}

error DB::Put(const std::string& key, const std::string& value) {
  if (!Impl) return errClosed();
  return fromStatus(Impl->Put(writeOptions(), key, value));
}

error OpenFile(const std::string& file, std::unique_ptr<DB>* out) {
  ::leveldb::Options opts;
  opts.create_if_missing = true;
  ::leveldb::DB* impl = nullptr;
  auto s = ::leveldb::DB::Open(opts, file, &impl);
  if (!s.ok()) return fromStatus(s);
  *out = std::make_unique<DB>(impl);
  return {};
}

}  // namespace ostrel::leveldb
