// The engine's view of the state store: which keys changed since their last
// transfer.
#pragma once

#include <string>

#include "db/db.h"
#include "proto/proto.h"

namespace ostrel::sync {

class BaseFS {
 public:
  explicit BaseFS(db::DB* stg) : Stg(stg) {}

  // True when the key has no record or its record differs from entry.Etag.
  // A store read failure gives false and the error.
  error IsModified(const proto::Entry& entry, bool* modified);
  // Records entry.Etag under entry.Key.
  error Put(const proto::Entry& entry);
  error Delete(const std::string& key);

  db::DB* Stg;  // not owned
};

}  // namespace ostrel::sync
