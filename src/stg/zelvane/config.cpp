#include "stg/zelvane/config.h"

#include "errors/errors.h"

namespace ostrel::stg::zelvane {

const formutil::Fields<ConfigEx>& ConfigEx::FormFields() {
  static const formutil::Fields<ConfigEx> fields = {
      {"AccessKey", &ConfigEx::AccessKey, "access_key"},
      {"SecretKey", &ConfigEx::SecretKey, "secret_key"},
      {"Bucket", &ConfigEx::Bucket, "bucket"},
      {"Threshold", &ConfigEx::Threshold, "threshold"},
      {"KeyPrefix", &ConfigEx::KeyPrefix, "key_prefix"},
      {"PersistentOps", &ConfigEx::PersistentOps, "persistent_ops"},
      {"PersistentNotifyUrl", &ConfigEx::PersistentNotifyUrl, "persistent_notify_url"},
      {"PersistentPipeline", &ConfigEx::PersistentPipeline, "persistent_pipeline"},
  };
  return fields;
}

error Parse(const std::string& cfg, ConfigEx* out) {
  static const std::string kScheme = "zelvane:";
  if (cfg.compare(0, kScheme.size(), kScheme) != 0) return errors::EINVAL_;
  formutil::Form form;
  if (error err = formutil::ParseQuery(std::string_view(cfg).substr(kScheme.size()), &form)) {
    return errors::Info(errors::EINVAL_, "url.ParseQuery failed").Detail(err);
  }
  ConfigEx ret;
  if (error err = formutil::Parse(&ret, form)) {
    return errors::Info(errors::EINVAL_, "formutil.Parse failed").Detail(err);
  }
  *out = std::move(ret);
  return {};
}

error OpenConfig(const std::string& cfg, Config* out) {
  ConfigEx ex;
  if (error err = Parse(cfg, &ex)) return errors::Info(err, "zelvane.OpenConfig: Parse failed").Detail(err);
  Config c;
  c.Bucket = ex.Bucket;
  c.KeyPrefix = ex.KeyPrefix;
  c.Policy.Expires = kTokenLifetime;
  c.Policy.PersistentOps = ex.PersistentOps;
  c.Policy.PersistentNotifyUrl = ex.PersistentNotifyUrl;
  c.Policy.PersistentPipeline = ex.PersistentPipeline;
  c.Mac.AccessKey = ex.AccessKey;
  c.Mac.SecretKey = ex.SecretKey;
  c.Threshold = (ex.Threshold <= 0 || ex.Threshold >= kMaxThreshold) ? kDefaultThreshold : ex.Threshold;
  *out = std::move(c);
  return {};
}

}  // namespace ostrel::stg::zelvane
