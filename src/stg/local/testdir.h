// A temporary directory for the tests of this module, removed afterwards.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::stg::local::testing {

class TestDir {
 public:
  TestDir() {
    // mkdtemp replaces the X's with a unique suffix and creates the directory; when it fails, dir_
    // stays empty.
    char tmpl[] = "/tmp/stg_local_test.XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~TestDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and failures are ignored.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& body) const {
    // Parents are created first, so Write("a/b/c", ...) works in an empty directory.
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << body;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    // Uses lstat, so a link counts as existing even when its target is missing.
    return lstat((*this / rel).c_str(), &st) == 0;
  }
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, *this / rel);
  }
  // Every name below the directory, relative, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_))
      out.push_back(e.path().string().substr(dir_.size() + 1));
    // Sorted so lists compare equal whatever order the directory yields.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace ostrel::stg::local::testing
