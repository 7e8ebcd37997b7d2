// Content types by extension: the lookup ignores letter case, and the table
// built by Claim does not depend on the order in which types are entered.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "mime/mime.h"

namespace mime = ostrel::mime;

namespace {

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string ext = in.ConsumeRandomLengthString(64);
  std::string t = mime::ContentType(ext);
  if (t != mime::ContentType(upper(ext))) std::abort();

  // A handful of types with overlapping extensions, some marked.
  static const char* kTypes[] = {"text/plain", "applicaiton/x-a", "application/x-b", "applicaiton/x-c", "image/x"};
  static const char* kExts[] = {"a", "b", "c", "txt", "A"};
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  while (in.remaining_bytes() > 0 && entries.size() < 12) {
    std::string type = in.ConsumeBool() ? kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)]
                                        : in.ConsumeRandomLengthString(16);
    std::vector<std::string> exts;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; n--)
      exts.push_back(in.ConsumeBool() ? kExts[in.ConsumeIntegralInRange<size_t>(0, std::size(kExts) - 1)]
                                      : in.ConsumeRandomLengthString(8));
    entries.emplace_back(std::move(type), std::move(exts));
  }
  mime::Lookup forward, backward;
  for (const auto& [type, exts] : entries) mime::Claim(forward, type, exts);
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) mime::Claim(backward, e->first, e->second);
  if (forward != backward) std::abort();
  return 0;
}
