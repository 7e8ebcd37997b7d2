/*
 * Signs data and requests with HMAC-SHA1 over a secret key and encodes the results in URL-safe
 * base64. PutPolicy::Token turns a policy into an upload token: it sets an absolute deadline and
 * passes the policy's compact JSON to SignWithData. SignWithData joins the access key, the
 * signature and the encoded data with colons. Transport::RoundTrip signs each outgoing request
 * through SignRequest and sets the Authorization header, then hands the request to the next
 * transport. When no Mac is given, signing uses the configured keys.
 */
#include "api/auth/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "api/conf/conf.h"
#include "bytes/seekable.h"
#include "rpc/client.h"
#include "rpc/json.h"
#include "rpc/url.h"

namespace ostrel::auth {

namespace {

std::string hmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string EncodeBase64(std::string_view b) {
  // Four output characters per three input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes; for example 5 bytes give 9, and the resize then trims to the 8
  // characters written.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b.data()),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  // Only '+' and '/' change, so any '=' padding stays.
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string Mac::SignWithData(std::string_view b) const {
  std::string encoded = EncodeBase64(b);
  // The HMAC is taken over the base64 text, not the raw bytes.
  return AccessKey + ":" + EncodeBase64(hmacSha1(SecretKey, encoded)) + ":" + encoded;
}

std::string SignWithData(const Mac* mac, std::string_view data) {
  if (mac) return mac->SignWithData(data);
  return Mac{conf::ACCESS_KEY, conf::SECRET_KEY}.SignWithData(data);
}

bool incBody(const rpc::Request& req) {
  return req.body && req.header.Get("Content-Type") == "application/x-www-form-urlencoded";
}

error SignRequest(const Mac& mac, rpc::Request& req, bool incbody, std::string& token) {
  rpc::URL u;
  if (error err = rpc::ParseURL(req.url, u)) return err;
  // The signed data is the path, then "?query" if there is a query, then a newline; for example
  // "/stat/x?a=1\n".
  std::string data = u.path;
  if (!u.query.empty()) data += "?" + u.query;
  data += "\n";
  if (incbody) {
    auto [body, err] = seekable::New(req);
    if (err) return err;
    data += body->Bytes();
  }
  token = mac.AccessKey + ":" + EncodeBase64(hmacSha1(mac.SecretKey, data));
  return {};
}

Transport::Transport(Mac mac, std::shared_ptr<rpc::Transport> next)
    : mac_(std::move(mac)), next_(next ? std::move(next) : rpc::StdTransport()) {}

error Transport::RoundTrip(rpc::Request& req, rpc::Response& resp) {
  // Requests marked offOrigin go out without an Authorization header.
  if (!req.offOrigin) {
    std::string token;
    if (error err = SignRequest(mac_, req, incBody(req), token)) return err;
    req.header.Set("Authorization", "Ovrin " + token);
  }
  return next_->RoundTrip(req, resp);
}

std::string PutPolicy::JSON() const {
  nlohmann::ordered_json j;
  j["scope"] = Scope;
  j["deadline"] = Expires;
  // Optional fields appear only when set, and ordered_json keeps them in insertion order.
  if (InsertOnly) j["exclusive"] = InsertOnly;
  if (DetectMime) j["detectMime"] = DetectMime;
  if (FsizeLimit) j["fsizeLimit"] = FsizeLimit;
  if (!SaveKey.empty()) j["saveKey"] = SaveKey;
  if (!CallbackUrl.empty()) j["callbackUrl"] = CallbackUrl;
  if (!CallbackBody.empty()) j["callbackBody"] = CallbackBody;
  if (!ReturnUrl.empty()) j["returnUrl"] = ReturnUrl;
  if (!ReturnBody.empty()) j["returnBody"] = ReturnBody;
  if (!PersistentOps.empty()) j["persistentOps"] = PersistentOps;
  if (!PersistentNotifyUrl.empty()) j["persistentNotifyUrl"] = PersistentNotifyUrl;
  if (!PersistentPipeline.empty()) j["persistentPipeline"] = PersistentPipeline;
  if (!EndUser.empty()) j["endUser"] = EndUser;
  if (DeleteAfterDays) j["deleteAfterDays"] = DeleteAfterDays;
  return rpc::json::Compact(j);
}

std::string PutPolicy::Token(const Mac* mac) const {
  PutPolicy p = *this;
  // Expires is a lifetime in seconds, with 0 meaning 3600. It becomes an absolute deadline only on
  // the copy: at time T, Expires 3600 gives a deadline of T+3600.
  uint32_t lifetime = p.Expires == 0 ? 3600 : p.Expires;
  p.Expires = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) + lifetime);
  return SignWithData(mac, p.JSON());
}

}  // namespace ostrel::auth
