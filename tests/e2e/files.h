// Files as the end-to-end tests see them: whole contents, deterministic test
// data, and a directory tree as a map to compare.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace ostrel::e2e {

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// n deterministic bytes that differ with the seed.
inline std::string Bytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull ^ (seed * 0xff51afd7ed558ccdull);
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = char(x >> 24);
  }
  return s;
}

// Every file and directory below root: relative path -> content, "/" for a
// directory. Names are compared as bytes.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> t;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = e.path().string().substr(root.size() + 1);
    t[rel] = e.is_directory() ? "/" : ReadFile(e.path().string());
  }
  return t;
}

}  // namespace ostrel::e2e
