/*
 * Compares and records the last transferred etag per key in the state store; a key with no record
 * counts as modified.
 */
#include "sync/basefs.h"

namespace ostrel::sync {

error BaseFS::IsModified(const proto::Entry& entry, bool* modified) {
  std::string stored;
  error err = Stg->Get(entry.Key, &stored);
  if (err == db::ErrNotFound) {
    *modified = true;
    return {};
  }
  if (err) {
    *modified = false;
    return err;
  }
  *modified = stored != entry.Etag;
  return {};
}

error BaseFS::Put(const proto::Entry& entry) { return Stg->Put(entry.Key, entry.Etag); }

error BaseFS::Delete(const std::string& key) { return Stg->Delete(key); }

}  // namespace ostrel::sync
