/*
 * Percent-encodes text for form bodies and query strings, and joins form values into one string of
 * key=value pairs separated by "&", keys in map order.
 */
#include "rpc/form.h"

namespace ostrel::rpc {

std::string QueryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first, then the low four; for example, the byte 0x2F gives "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Encode(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    std::string key = QueryEscape(k);
    for (const auto& val : vals) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(val);
    }
  }
  return out;
}

}  // namespace ostrel::rpc
