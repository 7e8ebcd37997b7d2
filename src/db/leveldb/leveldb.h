// The state store on the embedded LevelDB key-value store. The store holds an
// exclusive lock on its directory while open, so a second process opening the
// same directory fails.
#pragma once

#include <memory>
#include <string>

#include "db/db.h"

namespace leveldb {
class DB;
}

namespace ostrel::leveldb {

class DB : public db::DB {
 public:
  explicit DB(::leveldb::DB* impl) : Impl(impl) {}
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  error Close() override;
  error Delete(const std::string& key) override;
  error Get(const std::string& key, std::string* value) override;
  error Put(const std::string& key, const std::string& value) override;

  // The open store; null after Close.
  ::leveldb::DB* Impl;
};

// Opens the store in directory file, creating it when missing, with the
// store's default options.
error OpenFile(const std::string& file, std::unique_ptr<DB>* out);

}  // namespace ostrel::leveldb
