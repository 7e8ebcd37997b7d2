/*
 * Lexical path helpers. Clean folds a path element by element on a stack, Abs puts the working
 * directory before a relative path and then cleans it, and Join glues a directory and a name.
 */
#include "path/clean.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ostrel::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." cancels the element before it unless that is itself "..", so "../a/../../b" stacks to
      // .., .., b; at the root it is dropped, so "/a/../.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  // Only an unrooted path that cancels out, such as "a/..", ends empty.
  if (out.empty()) return ".";
  return out;
}

error Abs(std::string_view p, std::string* out) {
  if (!p.empty() && p[0] == '/') {
    *out = Clean(p);
    return {};
  }
  std::string cwd(4096, '\0');
  // Doubles the buffer while getcwd reports ERANGE (buffer too small); any other errno fails.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return errors::Syscall("getwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  *out = Clean(cwd + "/" + std::string(p));
  return {};
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string s(dir);
  if (s.empty() || s.back() != '/') s += '/';
  s += name;
  return s;
}

}  // namespace ostrel::path
