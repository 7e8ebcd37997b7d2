// The parameters of a "zelvane:" storage string and the configuration of an
// opened cloud destination.
#pragma once

#include <cstdint>
#include <string>

#include "api/auth/auth.h"
#include "errors/error.h"
#include "formutil/form.h"

namespace ostrel::stg::zelvane {

// The decoded query string of a "zelvane:" storage string.
struct ConfigEx {
  std::string AccessKey;
  std::string SecretKey;
  std::string Bucket;
  int64_t Threshold = 0;
  std::string KeyPrefix;
  std::string PersistentOps;
  std::string PersistentNotifyUrl;
  std::string PersistentPipeline;

  static const formutil::Fields<ConfigEx>& FormFields();
};

// What an opened destination works with; never changed after opening.
struct Config {
  std::string Bucket;
  std::string KeyPrefix;
  auth::PutPolicy Policy;  // shared by every upload; Scope is set per upload on a copy
  auth::Mac Mac;
  int64_t Threshold = 0;   // 1 to 104857599 bytes
};

// Upload threshold used when the string gives none or one out of bounds.
inline constexpr int64_t kDefaultThreshold = 1048576;
inline constexpr int64_t kMaxThreshold = 104857600;  // exclusive
// Lifetime of every upload token: 30 days.
inline constexpr uint32_t kTokenLifetime = 2592000;

// Decodes a storage string that begins with "zelvane:".
error Parse(const std::string& cfg, ConfigEx* out);

// The configuration of an opened destination: policy, key pair and bounded
// threshold. Contacts nothing.
error OpenConfig(const std::string& cfg, Config* out);

}  // namespace ostrel::stg::zelvane
