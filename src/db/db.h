// The sync state store: one record per key, key bytes to fingerprint bytes.
#pragma once

#include <string>

#include "errors/error.h"

namespace ostrel::db {

// No record under the key: the system error number 2, equal to
// proto::ErrNoSuchEntry.
extern const error ErrNotFound;

// Implementations are safe for concurrent use by several threads.
class DB {
 public:
  virtual ~DB() = default;
  virtual error Close() = 0;
  // Removes a record.
  virtual error Delete(const std::string& key) = 0;
  // Reads a record; ErrNotFound when there is none.
  virtual error Get(const std::string& key, std::string* value) = 0;
  // Writes a record, replacing an earlier one.
  virtual error Put(const std::string& key, const std::string& value) = 0;
};

}  // namespace ostrel::db
