// Storage strings: the scheme, the "local:" and "zelvane:" query strings, and
// the redaction of secret keys for error messages. A redacted string, read
// the way the storage reads it, must hold no secret key any more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formutil/query.h"
#include "stg/local/parse.h"
#include "stg/registry.h"
#include "stg/zelvane/config.h"

namespace stg = ostrel::stg;

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string cfg(reinterpret_cast<const char*>(data), size);

  std::string scheme = stg::ParseProto(cfg);
  if (!scheme.empty()) {
    if (scheme.size() < 2 || cfg.compare(0, scheme.size() + 1, scheme + ":") != 0) std::abort();
    for (char c : scheme)
      if (!isLetter(c)) std::abort();
  }

  stg::local::ConfigEx local;
  (void)stg::local::Parse(cfg, &local);

  stg::zelvane::ConfigEx z;
  (void)stg::zelvane::Parse(cfg, &z);
  stg::zelvane::Config opened;
  if (!stg::zelvane::OpenConfig(cfg, &opened)) {
    if (opened.Threshold < 1 || opened.Threshold >= stg::zelvane::kMaxThreshold) std::abort();
  }

  // Every destination of a multi-destination string, redacted on its own as
  // the error message does it, and the string as a whole.
  for (size_t start = 0;;) {
    size_t end = cfg.find(';', start);
    std::string part = cfg.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (const std::string& s : {part, cfg}) {
      std::string redacted = stg::WithoutSecret(s);
      stg::zelvane::ConfigEx after;
      if (!stg::zelvane::Parse(redacted, &after) && !after.SecretKey.empty()) std::abort();
      // Any scheme's query: what a storage would take for its secret key.
      if (stg::ParseProto(s).empty()) continue;
      ostrel::formutil::Form form;
      (void)ostrel::formutil::ParseQuery(redacted.substr(redacted.find(':') + 1), &form);
      if (auto it = form.find("secret_key"); it != form.end())
        for (const auto& v : it->second)
          if (!v.empty()) std::abort();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
