/*
 * Percent-decodes query components and splits query strings into a Form: ParseQuery cuts the
 * string into pairs, runs each half through QueryUnescape and appends each value under its key in
 * arrival order.
 */
#include "formutil/query.h"

#include "fmt/fmt.h"

namespace ostrel::formutil {
namespace {

// Returns -1 for a non-hex character, which the caller treats as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes into a local string and assigns *out only on success, so a failure leaves *out
// untouched.
error QueryUnescape(std::string_view s, std::string* out) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      r += ' ';
    } else if (c == '%') {
      // Both digits must lie inside s: for a trailing "%4", i + 2 equals the size, so the escape
      // fails and is quoted as "%4".
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return errors::New("invalid URL escape " + fmt::Quote(s.substr(i, 3)));
      // "%2B" gives 2 << 4 | 11 = 43, a plus sign.
      r += char(hi << 4 | lo);
      i += 2;
    } else {
      r += c;
    }
  }
  *out = std::move(r);
  return {};
}

error ParseQuery(std::string_view q, Form* out) {
  // Cleared first, so a reused Form keeps no stale keys.
  out->clear();
  error first;
  while (!q.empty()) {
    size_t end = q.find_first_of("&;");
    std::string_view pair = q.substr(0, end);
    q = end == std::string_view::npos ? std::string_view() : q.substr(end + 1);
    if (pair.empty()) continue;

    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, value;
    error err = QueryUnescape(rawKey, &key);
    // The value is decoded only when the key decoded.
    if (!err) err = QueryUnescape(rawValue, &value);
    if (err) {
      if (!first) first = err;
      continue;
    }
    (*out)[std::move(key)].push_back(std::move(value));
  }
  return first;
}

}  // namespace ostrel::formutil
