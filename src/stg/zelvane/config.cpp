/*
 * Decodes the query part of a "zelvane:" storage string into ConfigEx through the form field
 * table, then turns it into the Config an opened destination uses. Parse checks the scheme prefix,
 * decodes the query and maps the fields; when decoding fails, queryError rescans the pairs to
 * choose an error text that cannot quote the secret. OpenConfig copies the policy parameters and
 * key pair and bounds the threshold.
 */
#include "stg/zelvane/config.h"

#include "errors/errors.h"
#include "formutil/query.h"

namespace ostrel::stg::zelvane {

namespace {

// The decoder's error quotes the bad escape, which may lie in the secret key:
// the first malformed pair's error, with a neutral text in place of one that
// comes from the value of secret_key.
error queryError(std::string_view q) {
  // Pairs split at "&" or ";". A key escape error is returned as is, and a pair without "=" is
  // skipped, so a bare secret_key never hides a later bad pair.
  while (!q.empty()) {
    size_t end = q.find_first_of("&;");
    std::string_view pair = q.substr(0, end);
    q = end == std::string_view::npos ? std::string_view() : q.substr(end + 1);
    size_t eq = pair.find('=');
    std::string key, value;
    error err = formutil::QueryUnescape(pair.substr(0, eq), &key);
    if (err) return err;
    if (eq == std::string_view::npos) continue;
    if (formutil::QueryUnescape(pair.substr(eq + 1), &value)) {
      // The key is compared after decoding, so secret%5Fkey is caught as well.
      if (key == "secret_key") return errors::New("invalid URL escape in the value of secret_key");
      return formutil::QueryUnescape(pair.substr(eq + 1), &value);
    }
  }
  // No malformed pair found: Parse falls back to the decoder's own error.
  return {};
}

}  // namespace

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
  // The scheme match is case-sensitive: "Zelvane:" gets the bare EINVAL with no detail.
  if (cfg.compare(0, kScheme.size(), kScheme) != 0) return errors::EINVAL_;
  formutil::Form form;
  std::string_view query = std::string_view(cfg).substr(kScheme.size());
  if (error err = formutil::ParseQuery(query, &form)) {
    error shown = queryError(query);
    return errors::Info(errors::EINVAL_, "url.ParseQuery failed").Detail(shown ? shown : err);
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
  // Zero, negative and too-large values fall back to the default: threshold=104857600 gives
  // 1048576, while 104857599 is kept.
  c.Threshold = (ex.Threshold <= 0 || ex.Threshold >= kMaxThreshold) ? kDefaultThreshold : ex.Threshold;
  *out = std::move(c);
  return {};
}

}  // namespace ostrel::stg::zelvane
