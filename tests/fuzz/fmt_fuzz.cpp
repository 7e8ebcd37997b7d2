// printf-style formatting with operands of every kind chosen by the input,
// and quoting: a quoted text is printable ASCII and unquotes to the original.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "errors/error.h"
#include "fmt/fmt.h"

namespace fmt = ostrel::fmt;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The inverse of fmt::Quote; aborts on anything Quote does not write.
std::string unquote(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); i++) {
    unsigned char c = q[i];
    if (c < 0x20 || c >= 0x7f || c == '"') std::abort();
    if (c != '\\') {
      out += char(c);
      continue;
    }
    if (++i + 1 >= q.size()) std::abort();
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 3 >= q.size()) std::abort();
        int hi = hexValue(q[i + 1]), lo = hexValue(q[i + 2]);
        if (hi < 0 || lo < 0) std::abort();
        out += char(hi << 4 | lo);
        i += 2;
        break;
      }
      default:
        std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  fmt::Args args;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 6); n > 0; n--) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: args.emplace_back(in.ConsumeRandomLengthString(32)); break;
      case 1: args.emplace_back(in.ConsumeIntegral<int64_t>()); break;
      case 2: args.emplace_back(in.ConsumeIntegral<uint64_t>()); break;
      case 3: args.emplace_back(in.ConsumeFloatingPoint<double>()); break;
      case 4: args.emplace_back(in.ConsumeBool()); break;
      case 5: args.emplace_back(ostrel::errors::New(in.ConsumeRandomLengthString(16))); break;
      case 6: args.emplace_back(ostrel::error()); break;
      default: args.emplace_back(std::vector<std::string>{in.ConsumeRandomLengthString(8), in.ConsumeRandomLengthString(8)});
    }
  }
  std::string format = in.ConsumeRemainingBytesAsString();
  std::string out = fmt::Sprintf(format, args);
  if (args.empty() && format.find('%') == std::string::npos && out != format) std::abort();
  (void)fmt::Sprint(args);
  (void)fmt::Sprintln(args);
  if (unquote(fmt::Quote(format)) != format) std::abort();
  return 0;
}
