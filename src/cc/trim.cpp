/*
 * Strips "#" comments line by line while keeping any "#" inside double-quoted strings. It tracks
 * the parity of the quotes and skips over escaped backslashes and quotes.
 */
#include "cc/load.h"

namespace ostrel::cc {

std::string trimCommentsLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  int quotes = 0;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    // The pair is copied and skipped, so \" does not change the parity, and in "C:\\" the final
    // quote still closes the string.
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
      out += c;
      out += line[++i];
      continue;
    }
    if (c == '"') quotes++;
    // An odd quote count means the "#" is inside a string.
    if (c == '#' && quotes % 2 == 0) break;
    out += c;
  }
  return out;
}

std::string trimComments(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    out += trimCommentsLine(data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace ostrel::cc
