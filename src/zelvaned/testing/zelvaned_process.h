// ZelvanedProcess: runs the zelvaned emulator as a child process for a test.
//
//   ostrel::zelvaned::testing::ZelvanedProcess server;   // starts it
//   ASSERT_TRUE(server.running()) << server.error();
//   std::string base = server.url();                       // "http://127.0.0.1:PORT"
//   const KeyPair& kp = server.key();                      // access/secret key it knows
//   ... requests ...
//   nlohmann::json stats = server.Stats();                 // GET /_debug/stats
//   // the destructor stops the process (by its PID) and removes its files
//
// Each instance makes a private temporary directory holding the keys file
// (mode 0600), the data directory (unless ZelvanedOptions::dataDir names
// one) and the server's standard error (logPath()). The server listens on
// 127.0.0.1 port 0; its base URL is read from its standard output. Stop()
// and Kill() end only this child, by PID, and reap it; Start() runs it again
// on the same data directory (on a new port), so a test can restart the
// service after a clean stop or after a crash (Kill sends SIGKILL).
//
// Header-only; link the CMake target ostrel_zelvaned_testing, which also
// makes the build produce the zelvaned binary first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace ostrel::zelvaned::testing {

struct KeyPair {
  std::string accessKey;
  std::string secretKey;
};

struct ZelvanedOptions {
  // Written to the keys file; key(i) returns them.
  std::vector<KeyPair> keys = {{"test-access-key", "test-secret-key"}};
  // Extra command-line arguments, e.g. {"--fault-5xx", "0.2", "--fault-seed", "7"}.
  std::vector<std::string> args;
  // Flush objects to disk. Off by default for speed: a killed server still
  // loses nothing (only a crash of the machine could), so tests of crashes
  // and restarts hold either way.
  bool fsync = false;
  // Data directory; empty: "data" inside the instance's temporary directory.
  // A directory given here is used as it is and never removed.
  std::string dataDir;
  // The server binary; empty: OSTREL_BIN_DIR "/zelvaned".
  std::string binary;
  // Start without waiting for a call to Start().
  bool startNow = true;
  int startTimeoutMs = 10000;
};

class ZelvanedProcess {
 public:
  explicit ZelvanedProcess(ZelvanedOptions options = {}) : opts_(std::move(options)) {
    if (opts_.binary.empty()) {
#ifdef OSTREL_BIN_DIR
      opts_.binary = std::string(OSTREL_BIN_DIR) + "/zelvaned";
#endif
    }
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelvaned-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      error_ = "mkdtemp failed";
      return;
    }
    tempDir_ = buf.data();
    dataDir_ = opts_.dataDir.empty() ? tempDir_ + "/data" : opts_.dataDir;
    keysPath_ = tempDir_ + "/keys";
    int fd = ::open(keysPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = "cannot write the keys file";
      return;
    }
    std::string text = "# written by ZelvanedProcess\n";
    for (const auto& k : opts_.keys) text += k.accessKey + ":" + k.secretKey + "\n";
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!written) {
      error_ = "cannot write the keys file";
      return;
    }
    if (opts_.startNow) Start();
  }

  ~ZelvanedProcess() {
    Stop();
    if (!tempDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tempDir_, ec);
    }
  }

  ZelvanedProcess(const ZelvanedProcess&) = delete;
  ZelvanedProcess& operator=(const ZelvanedProcess&) = delete;

  // Starts the server (again, after Stop or Kill). True once it printed its
  // URL; otherwise error() says why and no process is left running.
  bool Start() {
    if (pid_ > 0) return true;
    if (tempDir_.empty()) return false;
    error_.clear();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return false;
    }
    std::vector<std::string> args = {opts_.binary, "--listen", "127.0.0.1:0", "--data", dataDir_, "--keys", keysPath_};
    if (!opts_.fsync) args.push_back("--no-fsync");
    args.insert(args.end(), opts_.args.begin(), opts_.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string log = logPath();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, opts_.binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      error_ = "cannot start " + opts_.binary;
      return false;
    }
    pid_ = pid;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts_.startTimeoutMs);
    while (line.find('\n') == std::string::npos) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      struct pollfd p = {out[0], POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    ::close(out[0]);
    size_t nl = line.find('\n');
    size_t colon = line.rfind(':', nl);
    if (nl == std::string::npos || line.rfind("http://", 0) != 0 || colon == std::string::npos) {
      error_ = "zelvaned did not report its URL; its log: " + ReadLog();
      Kill();
      return false;
    }
    url_ = line.substr(0, nl);
    port_ = std::atoi(url_.c_str() + colon + 1);
    return true;
  }

  // SIGTERM, then SIGKILL when the process has not ended within 5 seconds.
  void Stop() { End(SIGTERM, 5000); }
  // SIGKILL at once: what a crash of the server looks like to its clients.
  void Kill() { End(SIGKILL, 0); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& tempDir() const { return tempDir_; }
  std::string logPath() const { return tempDir_ + "/zelvaned.log"; }
  const KeyPair& key(size_t i = 0) const { return opts_.keys.at(i); }

  std::string ReadLog() const {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // GET /_debug/stats: {"requests": {endpoint: n}, "succeeded": {endpoint: n},
  // "faults": {name: n}, "connections": n}; null when the request failed.
  nlohmann::json Stats() const { return GetJson("/_debug/stats"); }

  // GET /_debug/list?bucket=B: the objects of a bucket ordered by key; null
  // when the request failed.
  nlohmann::json List(const std::string& bucket) const {
    return GetJson("/_debug/list?bucket=" + httplib::detail::encode_query_param(bucket));
  }

  // GET /_debug/get: the bytes of one object; false when it does not exist.
  bool Get(const std::string& bucket, const std::string& key, std::string* body) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/_debug/get?bucket=" + httplib::detail::encode_query_param(bucket) +
                     "&key=" + httplib::detail::encode_query_param(key));
    if (!res || res->status != 200) return false;
    *body = res->body;
    return true;
  }

 private:
  nlohmann::json GetJson(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get(path);
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  void End(int sig, int graceMs) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline && sig != SIGKILL) {
        ::kill(pid_, SIGKILL);
        sig = SIGKILL;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    url_.clear();
    port_ = 0;
  }

  ZelvanedOptions opts_;
  std::string tempDir_, dataDir_, keysPath_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace ostrel::zelvaned::testing
