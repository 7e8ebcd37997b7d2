// The service's checks of the two credentials it accepts:
//   - access tokens, "Authorization: Ovrin AK:SIGN", where SIGN is the URL-safe
//     Base64 HMAC-SHA1 of the decoded path, "?" and the raw query when there is
//     one, "\n", and the body when the Content-Type is exactly
//     application/x-www-form-urlencoded;
//   - upload tokens "AK:SIGN:POLICY", where POLICY is the URL-safe Base64 of a
//     JSON upload policy and SIGN the HMAC-SHA1 over the encoded POLICY.
// A check returns the empty text when the credential holds, otherwise the
// reason to put into the 401 reply. Reasons never quote a token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelvaned/keys.h"

namespace ostrel::zelvaned {

// The bytes an access token signs for a request target as it arrived
// (path and query still encoded) and its body.
std::string AccessSignedText(std::string_view target, std::string_view contentType, std::string_view body);

std::string VerifyAccessToken(const Keyring& keys, std::string_view authorization, std::string_view target,
                              std::string_view contentType, std::string_view body, std::string* accessKey);

// What a valid upload token grants.
struct UploadPolicy {
  std::string accessKey;
  std::string bucket;
  bool scopeHasKey = false;  // scope "bucket:key" rather than "bucket"
  std::string scopeKey;
  int64_t deadline = 0;
  bool insertOnly = false;   // "exclusive": never replace an object
  int64_t fsizeLimit = 0;    // 0: no limit
  std::string endUser;
  std::string persistentOps;
  std::string persistentNotifyUrl;
  std::string persistentPipeline;

  // Whether the token may store the object key.
  bool AllowsKey(std::string_view key) const { return !scopeHasKey || key == scopeKey; }
};

// Checks an upload token (the bare token, without "UpToken ") at Unix time now.
std::string VerifyUploadToken(const Keyring& keys, std::string_view token, int64_t now, UploadPolicy* policy);

// The token of an "Authorization: UpToken <token>" header, or empty.
std::string_view UploadTokenFromHeader(std::string_view authorization);

}  // namespace ostrel::zelvaned
