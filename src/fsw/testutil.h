// Helpers shared by the watcher's tests: a temporary directory removed at the
// end, file writing, and bounded waiting.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace ostrel::fsw::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsw-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text = "x") {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

// Polls pred until it holds or the timeout passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The kernel's per-instance event queue length.
inline long MaxQueuedEvents() {
  std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
  long v = -1;
  f >> v;
  return v;
}

}  // namespace ostrel::fsw::testing
