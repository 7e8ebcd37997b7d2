// What the emulator reads from a request besides multipart bodies: URL-safe
// Base64 (entry URIs, MIME types, policies), percent- and form-decoding of
// targets and bodies, decimal numbers, block contexts, the keys file, and
// both kinds of credentials. Tokens are signed correctly half of the time,
// so the upload policy's JSON is reached with input the fuzzer controls.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "zelvaned/auth.h"
#include "zelvaned/blocks.h"
#include "zelvaned/codec.h"
#include "zelvaned/keys.h"

namespace z = ostrel::zelvaned;

namespace {

constexpr const char* kAccess = "fuzz-ak";
constexpr const char* kSecret = "fuzz-secret-9c1f";

const z::Keyring& keyring() {
  static z::Keyring k = [] {
    z::Keyring k;
    if (z::Keyring::Parse(std::string("# keys\n") + kAccess + ":" + kSecret + "\n", "fuzz", &k)) std::abort();
    return k;
  }();
  return k;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(120);
  std::string b = in.ConsumeRandomLengthString(120);
  const int64_t now = in.ConsumeIntegral<int64_t>();
  const bool sign = in.ConsumeBool();
  const bool formBody = in.ConsumeBool();
  std::string rest = in.ConsumeRemainingBytesAsString();

  // Base64: the decoder accepts only what the encoder writes.
  std::string decoded;
  if (z::DecodeBase64Url(a, &decoded) && z::Base64Url(decoded) != a) std::abort();
  if (!z::DecodeBase64Url(z::Base64Url(a), &decoded) || decoded != a) std::abort();

  if (z::PercentDecode(a).size() > a.size() || z::FormDecode(a).size() > a.size()) std::abort();

  int64_t n = -1;
  if (z::ParseDecimal(a, &n)) {
    if (!isDigits(a) || n < 0 || std::to_string(n) != a.substr(std::min(a.find_first_not_of('0'), a.size() - 1)))
      std::abort();
  } else if (isDigits(a) && a.find_first_not_of('0') != std::string::npos &&
             a.size() - a.find_first_not_of('0') < 19) {
    std::abort();  // refused a number that fits
  }

  z::BlockRef ref;
  if (z::ParseContext(a, &ref)) {
    z::BlockRef again;
    if (ref.offset < 0 || ref.id.size() != 32 || !z::ParseContext(z::MakeContext(ref), &again) || again.id != ref.id ||
        again.offset != ref.offset)
      std::abort();
  }

  z::Keyring parsed;
  if (!z::Keyring::Parse(rest, "keys", &parsed)) (void)parsed.Secret(a);

  // Upload token: AK:SIGN:POLICY with POLICY the Base64 of the input's JSON.
  std::string token;
  if (sign) {
    std::string encoded = z::Base64Url(rest);
    token = std::string(kAccess) + ":" + z::Base64Url(z::HmacSha1(kSecret, encoded)) + ":" + encoded;
  } else {
    token = rest;
  }
  z::UploadPolicy policy;
  std::string why = z::VerifyUploadToken(keyring(), token, now, &policy);
  if (why.find(kSecret) != std::string::npos) std::abort();
  if (why.empty()) {
    if (!sign && token.rfind(std::string(kAccess) + ":", 0) != 0) std::abort();
    if (policy.bucket.empty() || policy.accessKey != kAccess || now > policy.deadline) std::abort();
    (void)policy.AllowsKey(b);
  }
  (void)z::UploadTokenFromHeader(a);

  // Access token over a target a and a body b.
  std::string contentType = formBody ? "application/x-www-form-urlencoded" : "";
  std::string authorization =
      sign ? std::string("Ovrin ") + kAccess + ":" + z::Base64Url(z::HmacSha1(kSecret, z::AccessSignedText(a, contentType, b)))
           : rest;
  std::string who;
  why = z::VerifyAccessToken(keyring(), authorization, a, contentType, b, &who);
  if (why.find(kSecret) != std::string::npos) std::abort();
  if (sign && (!why.empty() || who != kAccess)) std::abort();
  return 0;
}
