/*
 * Rewrites one ignore glob into an RE2 expression. It escapes a few characters and adds a root
 * anchor or an any-directory prefix, plus a subtree suffix. It then cleans the result as a path
 * and turns runs of stars into expressions through temporary markers.
 */
#include "ignore/convert.h"

#include "path/clean.h"

namespace ostrel::ignore {

namespace {

// Builds a new string, so text inserted by a replacement is never scanned again. from must be
// non-empty: find of an empty string returns i at each step, and i would never advance.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(from, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out += to;
    i = j + from.size();
  }
  out.append(s, i);
  s = std::move(out);
}

// After cleaning no "//" is left, so these markers cannot clash with the
// pattern's own characters.
constexpr std::string_view kStar = "//.//";
constexpr std::string_view kQuotedStar = "//+//";

}  // namespace

std::string ConvertPattern(std::string_view pattern) {
  std::string s;
  for (char c : pattern) {
    if (c == '.' || c == '$' || c == '+') s += '\\';
    s += c;
  }

  bool endsWithSlash = !s.empty() && s.back() == '/';
  if (!s.empty() && s[0] == '/') {
    s = "\\A" + s + (endsWithSlash ? "**" : "(/**)?");
  } else {
    s = "(**/)?" + s + (endsWithSlash ? "**" : "(/**)?");
  }

  // Cleaning must come before the markers are inserted, since each marker contains "//".
  s = path::Clean(s);

  // Quoted stars are replaced first, so the star inside "\*" is never taken as a wildcard.
  ReplaceAll(s, "\\*", kQuotedStar);
  ReplaceAll(s, "*", kStar);

  std::string out;
  std::string_view v = s;
  for (size_t i = 0; i < v.size();) {
    std::string_view rest = v.substr(i);
    if (rest.starts_with(kStar) && rest.substr(kStar.size()).starts_with(kStar)) {
      out += ".*";
      i += 2 * kStar.size();
    } else if (rest.starts_with(kStar)) {
      out += "[^/]*";
      i += kStar.size();
    } else if (rest.starts_with(kQuotedStar)) {
      out += "\\*";
      i += kQuotedStar.size();
    } else {
      out += v[i++];
    }
  }
  return out;
}

}  // namespace ostrel::ignore
