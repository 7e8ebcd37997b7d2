// Credentials of the storage service, derived from a key pair with HMAC-SHA1:
// the access token of a resource-management request (added by the signing
// Transport) and the upload token of an upload policy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "rpc/transport.h"

namespace ostrel::auth {

// The padded Base64 text of b in the URL-safe alphabet ("-" and "_").
std::string EncodeBase64(std::string_view b);

// A key pair. The secret key never leaves this record except as a signature.
struct Mac {
  std::string AccessKey;
  std::string SecretKey;

  // The upload token for the bytes of a policy's JSON text:
  // AccessKey ":" Base64(HMAC(encoded)) ":" encoded, encoded = Base64(b).
  std::string SignWithData(std::string_view b) const;
};

// SignWithData with mac, or with the default key pair when mac is null.
std::string SignWithData(const Mac* mac, std::string_view data);

// Whether the body belongs in the signature: a form body.
bool incBody(const rpc::Request& req);

// The access token of req: AccessKey ":" Base64(HMAC(path [?query] "\n" [body])).
// Signing a body makes it rewindable in req; fails with "no body" when the
// body is absent or announced as empty, or with the body's read error.
error SignRequest(const Mac& mac, rpc::Request& req, bool incbody, std::string& token);

// Signs every request it forwards with "Authorization: Ovrin <token>", except
// requests a redirect has led to another origin, which it forwards bare.
class Transport : public rpc::Transport {
 public:
  // next null: rpc::StdTransport().
  explicit Transport(Mac mac, std::shared_ptr<rpc::Transport> next = nullptr);
  error RoundTrip(rpc::Request& req, rpc::Response& resp) override;
  const std::shared_ptr<rpc::Transport>& NestedObject() const { return next_; }

 private:
  Mac mac_;
  std::shared_ptr<rpc::Transport> next_;
};

// An upload policy. Expires is a lifetime in seconds (0: 3600) here, and the
// absolute expiry in Unix seconds inside a token. Every field after the first
// two is left out of the JSON text when it holds its zero value.
struct PutPolicy {
  std::string Scope;                // "scope"
  uint32_t Expires = 0;             // "deadline"
  uint16_t InsertOnly = 0;          // "exclusive"
  uint16_t DetectMime = 0;          // "detectMime"
  int64_t FsizeLimit = 0;           // "fsizeLimit"
  std::string SaveKey;              // "saveKey"
  std::string CallbackUrl;          // "callbackUrl"
  std::string CallbackBody;         // "callbackBody"
  std::string ReturnUrl;            // "returnUrl"
  std::string ReturnBody;           // "returnBody"
  std::string PersistentOps;        // "persistentOps"
  std::string PersistentNotifyUrl;  // "persistentNotifyUrl"
  std::string PersistentPipeline;   // "persistentPipeline"
  std::string EndUser;              // "endUser"
  int32_t DeleteAfterDays = 0;      // "deleteAfterDays"

  // The compact JSON text of the policy as it is.
  std::string JSON() const;
  // The upload token, with the lifetime counted from now; mac null: the
  // default key pair. The policy itself is not changed.
  std::string Token(const Mac* mac) const;
};

}  // namespace ostrel::auth
