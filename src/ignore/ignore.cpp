/*
 * Builds an ignore rule set from a file or a pattern list and tests paths against it. New reads
 * and trims lines, dropping blanks and comments. NewIgnore then validates each pattern as a shell
 * glob, converts it to an RE2 expression and files it as plain or negated. Match turns a path into
 * a root-relative one beginning with "/", replaces bytes that are not valid UTF-8, and searches
 * negated expressions before plain ones.
 */
#include "ignore/ignore.h"

#include "fmt/fmt.h"
#include "ignore/convert.h"
#include "ignore/lines.h"
#include "ignore/shellmatch.h"
#include "path/clean.h"

namespace ostrel::ignore {

const error EPath = errors::New("the path is not under root path");

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      i++;
      continue;
    }
    // The sequence length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A lone continuation byte, or a byte of 0xf8 or above, gives 0 and fails.
    int len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; k++)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += len;
  }
  return true;
}

// File names need not be UTF-8. Each byte that does not belong to a valid
// sequence becomes U+FFFD, so that "*" and "?" still match it.
std::string ForMatching(std::string s) {
  if (ValidUTF8(s)) return s;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    // A lead byte keeps its sequence only when all its continuation bytes follow. Otherwise just
    // that one byte is replaced, and the scan resumes at the next byte.
    if (len > 0 && i + len <= s.size() && ValidUTF8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      // U+FFFD encoded in UTF-8.
      out += "\xef\xbf\xbd";
      i++;
    }
  }
  return out;
}

}  // namespace

std::pair<bool, error> Ignore::Match(const std::string& p, const path::FileInfo*) const {
  std::string rel;
  // The root itself becomes "/". Any expression that can match an empty string, such as the one
  // made from "*", is found in it.
  if (p == Root) {
    rel = "/";
  } else if (Root == "/" && !p.empty() && p[0] == '/') {
    rel = path::Clean(p);
  } else if (p.size() > Root.size() && p.compare(0, Root.size(), Root) == 0 && p[Root.size()] == '/') {
    rel = path::Clean(std::string_view(p).substr(Root.size()));
  } else {
    return {false, EPath};
  }
  rel = ForMatching(std::move(rel));
  // Negated expressions are checked first, so a "!" line wins wherever it stands in the file.
  for (const auto& re : PatternsNon)
    if (RE2::PartialMatch(rel, *re)) return {false, {}};
  for (const auto& re : Patterns)
    if (RE2::PartialMatch(rel, *re)) return {true, {}};
  return {false, {}};
}

error New(const std::string& root, const std::string& fileName, Ignore* out) {
  std::vector<std::string> lines;
  // A limit of 0 selects the 4096-byte default.
  if (error err = ReadFileLines(fileName, 0, &lines)) return err;
  std::vector<std::string> patterns;
  for (const auto& line : lines) {
    std::string_view t = TrimSpace(line);
    // Lines are trimmed first, so a "#" after leading spaces still starts a comment.
    if (t.empty() || t[0] == '#') continue;
    patterns.emplace_back(t);
  }
  return NewIgnore(root, patterns, out);
}

error NewIgnore(const std::string& root, const std::vector<std::string>& patterns, Ignore* out) {
  Ignore ig;
  // Root is stored absolute; for example, "/r/" is stored as "/r".
  if (error err = path::Abs(root, &ig.Root)) return err;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& pattern : patterns) {
    // Validating against a dummy name reports a malformed glob even where matching would stop
    // before it.
    if (auto [_, err] = ShellMatch(pattern, "test"); err) return errors::New(fmt::Format("%v invalid: %v", pattern, err));
    std::string_view body = pattern;
    bool negated = false;
    // Only the "!" or the "\" is removed, so "\!x" leaves the literal pattern "!x".
    if (body.starts_with("!")) {
      negated = true;
      body.remove_prefix(1);
    } else if (body.starts_with("\\!")) {
      body.remove_prefix(1);
    }
    // On any failure out is left untouched, because ig is moved into it only after every pattern
    // has compiled.
    auto re = std::make_unique<RE2>(ConvertPattern(body), opts);
    if (!re->ok()) return errors::New(fmt::Format("%v invalid: %v", pattern, re->error()));
    (negated ? ig.PatternsNon : ig.Patterns).push_back(std::move(re));
  }
  *out = std::move(ig);
  return {};
}

}  // namespace ostrel::ignore
