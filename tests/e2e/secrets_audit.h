// Keeps what an end-to-end test's ostrel runs printed, and everything they
// left under HOME, for the secrets audit that runs after the whole suite
// (tests/audit). A test calls Keep() before it removes its temporary
// directory; the audit then fails on any secret key, access token or upload
// token found in a kept output, a file name or a file's contents.
//
// Test programs that call Keep() are declared AUDITED in CMake, which makes
// CTest run the audit after them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::e2e::audit {

struct Credential {
  std::string accessKey;
  std::string secretKey;
};

// Copies outputs and the regular files under home (names kept) into a
// directory of its own under OSTREL_AUDIT_DIR, with the credentials the test
// used, which the audit looks for. home may be empty or missing.
inline void Keep(const std::vector<std::string>& outputs, const std::string& home,
                 const std::vector<Credential>& credentials = {}) {
  namespace fs = std::filesystem;
  static std::atomic<int> serial{0};
  std::string name = "unnamed";
  if (auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
  }
  fs::path dir = fs::path(OSTREL_AUDIT_DIR) / (name + "." + std::to_string(getpid()) + "." + std::to_string(serial++));
  std::error_code ec;
  fs::create_directories(dir / "home", ec);
  ASSERT_FALSE(ec) << "secrets audit: cannot create " << dir << ": " << ec.message();
  {
    std::ofstream f(dir / "credentials");
    for (const auto& c : credentials) f << c.accessKey << '\t' << c.secretKey << '\n';
  }
  for (size_t i = 0; i < outputs.size(); i++) std::ofstream(dir / ("output." + std::to_string(i)), std::ios::binary) << outputs[i];
  if (home.empty() || !fs::is_directory(home)) return;
  for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A file that cannot be copied is reported; the walk goes on.
    std::error_code fileEc;
    fs::path rel = fs::relative(it->path(), home, fileEc);
    if (it->is_symlink()) {
      std::ofstream(dir / "home" / rel) << fs::read_symlink(it->path(), fileEc).string();
    } else if (it->is_directory()) {
      fs::create_directories(dir / "home" / rel, fileEc);
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), dir / "home" / rel, fs::copy_options::overwrite_existing, fileEc);
    }
    EXPECT_FALSE(fileEc) << "secrets audit: cannot keep " << it->path() << ": " << fileEc.message();
  }
}

}  // namespace ostrel::e2e::audit
