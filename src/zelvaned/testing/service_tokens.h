// Credentials for requests to the zelvaned emulator, made the plain way
// with OpenSSL, for tests that talk to the service directly:
//
//   AccessToken(kp, "/stat/" + EntryUri("b", "k"))      -> "AK:SIGN"
//       send as "Authorization: Ovrin " + token; pass the form body as the
//       third argument when the request is application/x-www-form-urlencoded
//   UploadToken(kp, "b:k", deadline)                    -> "AK:SIGN:POLICY"
//       as the form field "token" or "Authorization: UpToken " + token
//   UploadTokenForPolicy(kp, policyJson)                -> any policy text
//
// Header-only; link the CMake target ostrel_zelvaned_testing.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvaned/testing/zelvaned_process.h"

namespace ostrel::zelvaned::testing {

// URL-safe Base64 with "=" padding.
inline std::string UrlSafeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(size_t(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

inline std::string HmacSha1Base64(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
       &len);
  return UrlSafeBase64(std::string_view(reinterpret_cast<char*>(md), len));
}

// The entry URI of an object: Base64 of "bucket:key".
inline std::string EntryUri(std::string_view bucket, std::string_view key) {
  return UrlSafeBase64(std::string(bucket) + ":" + std::string(key));
}

// pathAndQuery as sent on the request line; the path part must not hold
// percent escapes (entry URIs never do).
inline std::string AccessToken(const KeyPair& kp, std::string_view pathAndQuery, std::string_view formBody = "") {
  std::string signedText(pathAndQuery);
  if (!signedText.empty() && signedText.back() == '?') signedText.pop_back();
  signedText += '\n';
  signedText += formBody;
  return kp.accessKey + ":" + HmacSha1Base64(kp.secretKey, signedText);
}

inline std::string UploadTokenForPolicy(const KeyPair& kp, std::string_view policyJson) {
  std::string encoded = UrlSafeBase64(policyJson);
  return kp.accessKey + ":" + HmacSha1Base64(kp.secretKey, encoded) + ":" + encoded;
}

// A token for scope "bucket" or "bucket:key" that expires at deadline (Unix
// seconds; 0: one hour from now), with extra policy members.
inline std::string UploadToken(const KeyPair& kp, const std::string& scope, int64_t deadline = 0,
                               nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json policy = {{"scope", scope}, {"deadline", deadline ? deadline : int64_t(::time(nullptr)) + 3600}};
  for (auto it = extra.begin(); it != extra.end(); ++it) policy[it.key()] = it.value();
  return UploadTokenForPolicy(kp, policy.dump());
}

}  // namespace ostrel::zelvaned::testing
