// The cloud destination: stores files as objects of one bucket of the storage
// service, under the configured key prefix.
#pragma once

#include <memory>
#include <string>

#include "proto/proto.h"
#include "stg/zelvane/config.h"

namespace ostrel::stg::zelvane {

class Storage : public proto::Destination {
 public:
  explicit Storage(Config cfg) : cfg_(std::move(cfg)) {}

  error Close() override { return {}; }
  error Delete(const std::string& key) override;
  std::string DisplayBase() override { return cfg_.Bucket + ":" + cfg_.KeyPrefix; }
  // The bucket alone, so the state database's name carries no key.
  std::string Eigen() override { return cfg_.Bucket; }
  int Features() override { return 0; }
  error Move(const std::string& oldKey, const std::string& newKey) override;
  // Up to the threshold, or from a stream without positioned reads: one form
  // upload. Above it: the resumable block upload.
  error Put(const std::string& key, io::Reader& f, int64_t fsize, const std::string& mime) override;
  // The stored object's hash; empty on any failure, a missing object included.
  std::string ContentEtag(const std::string& key) override;

  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
};

// Put of a key (with its prefix) that is not well-formed UTF-8: the upload
// policy could not name it. Nothing is sent.
extern const error ErrKeyNotUTF8;

// 612 becomes ErrNoSuchEntry, 614 ErrEntryExists; everything else is returned
// unchanged.
error zelvaneError(const error& err);

// The creator registered for "zelvane": opens a destination from the whole
// storage string. Contacts nothing.
error OpenDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out);

// Registers OpenDest under the scheme "zelvane" (destination only).
void Register();

}  // namespace ostrel::stg::zelvane
