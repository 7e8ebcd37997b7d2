/*
 * Checks the service's two credentials against a keyring of access and secret keys. Access tokens
 * sign the request target and sometimes the body; upload tokens sign an encoded JSON policy. Each
 * check looks up the access key, recomputes the URL-safe Base64 HMAC-SHA1 with its secret and
 * compares in constant time before reading anything else from the token. An upload policy is
 * decoded and parsed only after that.
 */
#include "zelvaned/auth.h"

#include <nlohmann/json.hpp>

#include "zelvaned/codec.h"

namespace ostrel::zelvaned {

namespace {
constexpr std::string_view kAccessScheme = "Ovrin ";
constexpr std::string_view kUploadScheme = "UpToken ";
constexpr std::string_view kBadToken = "bad token";

// A missing member leaves *out as it was and counts as success; only a member of another JSON type
// fails.
bool OptionalString(const nlohmann::json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Only a JSON integer passes, so 9 works but 9.5 or "9" fail.
bool OptionalNumber(const nlohmann::json& j, const char* name, int64_t* out) {
  auto it = j.find(name);
  if (it == j.end()) return true;
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}
}  // namespace

std::string AccessSignedText(std::string_view target, std::string_view contentType, std::string_view body) {
  // Only the path is percent-decoded, and the query is appended as received. "/a%2Fb?x=%2F&y"
  // yields "/a/b?x=%2F&y\n", and a bare trailing "?" is dropped.
  size_t q = target.find('?');
  std::string text = PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos && q + 1 < target.size()) {
    text += '?';
    text += target.substr(q + 1);
  }
  text += '\n';
  if (contentType == "application/x-www-form-urlencoded") text += body;
  return text;
}

std::string VerifyAccessToken(const Keyring& keys, std::string_view authorization, std::string_view target,
                              std::string_view contentType, std::string_view body, std::string* accessKey) {
  if (authorization.substr(0, kAccessScheme.size()) != kAccessScheme) return "bad token";
  std::string_view token = authorization.substr(kAccessScheme.size());
  size_t colon = token.find(':');
  if (colon == std::string_view::npos) return std::string(kBadToken);
  std::string_view ak = token.substr(0, colon), sign = token.substr(colon + 1);
  const std::string* sk = keys.Secret(ak);
  if (!sk) return std::string(kBadToken);
  std::string want = Base64Url(HmacSha1(*sk, AccessSignedText(target, contentType, body)));
  if (!ConstantTimeEqual(want, sign)) return std::string(kBadToken);
  *accessKey = std::string(ak);
  return "";
}

std::string VerifyUploadToken(const Keyring& keys, std::string_view token, int64_t now, UploadPolicy* policy) {
  size_t c1 = token.find(':');
  if (c1 == std::string_view::npos) return std::string(kBadToken);
  size_t c2 = token.find(':', c1 + 1);
  // Exactly two colons are required, so a token with an extra ":x" suffix is rejected.
  if (c2 == std::string_view::npos || token.find(':', c2 + 1) != std::string_view::npos) {
    return std::string(kBadToken);
  }
  std::string_view ak = token.substr(0, c1), sign = token.substr(c1 + 1, c2 - c1 - 1),
                   encoded = token.substr(c2 + 1);
  const std::string* sk = keys.Secret(ak);
  if (!sk) return std::string(kBadToken);
  // The signature covers the still-encoded policy text, so decoding happens only after it matches.
  if (!ConstantTimeEqual(Base64Url(HmacSha1(*sk, encoded)), sign)) return std::string(kBadToken);

  std::string text;
  if (!DecodeBase64Url(encoded, &text)) return "bad token: policy is not URL-safe Base64";
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "bad token: policy is not a JSON object";
  UploadPolicy p;
  p.accessKey = std::string(ak);
  std::string scope;
  auto deadline = j.find("deadline");
  // deadline must be a non-negative integer; a string or a negative number fails with the same
  // reason as a missing one.
  if (!OptionalString(j, "scope", &scope) || scope.empty() || deadline == j.end() ||
      !deadline->is_number_unsigned()) {
    return "bad token: policy needs a scope and a deadline";
  }
  p.deadline = deadline->get<int64_t>();
  // The bucket is the text before the first colon and the key everything after, so "b:dir/a:b"
  // gives bucket "b" and key "dir/a:b"; a scope without a colon allows any key.
  size_t colon = scope.find(':');
  p.bucket = scope.substr(0, colon);
  if (p.bucket.empty()) return "bad token: empty bucket in scope";
  if (colon != std::string::npos) {
    p.scopeHasKey = true;
    p.scopeKey = scope.substr(colon + 1);
  }
  int64_t exclusive = 0;
  if (!OptionalNumber(j, "exclusive", &exclusive) || !OptionalNumber(j, "fsizeLimit", &p.fsizeLimit) ||
      !OptionalString(j, "endUser", &p.endUser) || !OptionalString(j, "persistentOps", &p.persistentOps) ||
      !OptionalString(j, "persistentNotifyUrl", &p.persistentNotifyUrl) ||
      !OptionalString(j, "persistentPipeline", &p.persistentPipeline)) {
    return "bad token: policy member of the wrong type";
  }
  p.insertOnly = exclusive != 0;
  // Expiry is tested last and strictly, so now equal to the deadline still passes; *policy is
  // written only on full success.
  if (now > p.deadline) return "token expired";
  *policy = std::move(p);
  return "";
}

std::string_view UploadTokenFromHeader(std::string_view authorization) {
  if (authorization.substr(0, kUploadScheme.size()) != kUploadScheme) return {};
  return authorization.substr(kUploadScheme.size());
}

}  // namespace ostrel::zelvaned
