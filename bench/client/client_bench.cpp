// Measures the storage client against a local zelvaned, next to curl on the
// same machine:
//   1. one large resumable upload vs curl posting the same file as a form;
//   2. many small form uploads in one process vs one curl process that
//      reuses its connection, with the connections counted by the server;
//   3. the peak memory of an uploading process for a large and a small file.
// Usage: client_bench [--large-mib N] [--small-count N] [--small-kib N]
// Uploads run in child processes so that each one's peak RSS is its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/auth/auth.h"
#include "api/conf/conf.h"
#include "api/io/form.h"
#include "api/resumable/io/resumable.h"
#include "rpc/client.h"
#include "zelvaned/testing/zelvaned_process.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The emulator's test key pair (see ZelvanedProcess).
auth::Mac kMac;
const std::string kBucket = "bench";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "client_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string token(const std::string& key) {
  auth::PutPolicy p;
  p.Scope = kBucket + ":" + key;
  p.Expires = 3600;
  return p.Token(&kMac);
}

// A file of the given size with non-repeating content, written in 1 MiB steps.
void makeFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t done = 0; done < size;) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&buf[i], &x, 8);
    }
    auto n = static_cast<std::streamsize>(std::min<int64_t>(size - done, static_cast<int64_t>(buf.size())));
    out.write(buf.data(), n);
    done += n;
  }
  if (!out) die("cannot write " + path);
}

// Connections the emulator has accepted, counting the one that asks: the
// difference of two readings is one more than what happened in between.
int64_t connections(const zelvaned::testing::ZelvanedProcess& z) {
  nlohmann::json stats = z.Stats();
  if (stats.is_null()) die("cannot read the emulator's stats");
  return stats["connections"].get<int64_t>();
}

// Child processes sign with the key pair the emulator was started with.
void useTestKeys() {
  const auto k = zelvaned::testing::ZelvanedOptions().keys.at(0);
  kMac = {k.accessKey, k.secretKey};
}

struct ChildResult {
  double seconds = 0;
  long maxRssKiB = 0;
  bool ok = false;
};

// Runs this program with args and returns its time and peak RSS.
ChildResult runChild(const std::vector<std::string>& args) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return {seconds(Clock::now() - start), ru.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

ChildResult runCurl(const std::string& configPath) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execlp("curl", "curl", "-sS", "--fail", "-K", configPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return {seconds(Clock::now() - start), ru.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// A curl config line with a quoted value.
std::string cfg(const std::string& name, const std::string& value) {
  std::string q;
  for (char c : value) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return name + " = \"" + q + "\"\n";
}

class FileAt : public io::ReaderAt {
 public:
  explicit FileAt(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) die("cannot open " + path);
  }
  ~FileAt() override { close(fd_); }
  io::Result ReadAt(std::span<char> buf, int64_t off) override {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = pread(fd_, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
      if (n < 0) return {got, errors::Errno(errno)};
      if (n == 0) return {got, io::ErrEOF};
      got += static_cast<size_t>(n);
    }
    return {got, {}};
  }

 private:
  int fd_;
};

class FileReader : public io::Reader {
 public:
  explicit FileReader(const std::string& path) : f_(path) {}
  io::Result Read(std::span<char> buf) override {
    auto r = f_.ReadAt(buf, off_);
    off_ += static_cast<int64_t>(r.n);
    if (r.err == io::ErrEOF && r.n > 0) r.err = {};
    return r;
  }

 private:
  FileAt f_;
  int64_t off_ = 0;
};

// Child modes.
int childResumable(const std::string& url, const std::string& path, const std::string& key) {
  conf::UP_HOST = url;
  useTestKeys();
  FileAt f(path);
  int64_t size = static_cast<int64_t>(fs::file_size(path));
  error err = resumable::Put(nullptr, nullptr, token(key), key, f, size, nullptr);
  if (err) {
    std::fprintf(stderr, "resumable upload failed: %s\n", err.Error().c_str());
    return 1;
  }
  return 0;
}

int childForms(const std::string& url, const std::string& dir, int count) {
  conf::UP_HOST = url;
  useTestKeys();
  for (int i = 0; i < count; i++) {
    std::string key = "small/" + std::to_string(i);
    std::string path = dir + "/small-" + std::to_string(i % 16);
    FileReader r(path);
    error err = form::Put2(nullptr, nullptr, token(key), key, r, static_cast<int64_t>(fs::file_size(path)), nullptr);
    if (err) {
      std::fprintf(stderr, "form upload %d failed: %s\n", i, err.Error().c_str());
      return 1;
    }
  }
  return 0;
}

int run(int64_t largeMiB, int smallCount, int smallKiB) {
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string bin = fs::path(self).parent_path() / "zelvaned";
  if (!fs::exists(bin)) die("no zelvaned next to " + self);
  char tmpl[] = "/tmp/client-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  std::string dir = tmpl;
  int rc = 0;
  {
    zelvaned::testing::ZelvanedOptions opts;
    opts.binary = bin;
    opts.args = {"--no-fsync", "--threads", "64"};
    zelvaned::testing::ZelvanedProcess z(opts);
    if (!z.running()) die(z.error());
    useTestKeys();
    std::string large = dir + "/large", medium = dir + "/medium";
    makeFile(large, largeMiB << 20);
    makeFile(medium, 10 << 20);
    for (int i = 0; i < 16; i++) makeFile(dir + "/small-" + std::to_string(i), int64_t{smallKiB} << 10);
    std::printf("zelvaned at %s; large file %lld MiB, %d form uploads of %d KiB\n\n", z.url().c_str(),
                static_cast<long long>(largeMiB), smallCount, smallKiB);

    // 1. Large upload: resumable vs curl form post.
    ChildResult res = runChild({self, "--child-resumable", z.url(), large, "large-resumable"});
    std::ofstream(dir + "/curl-large.cfg") << cfg("url", z.url() + "/") << cfg("form", "token=" + token("large-curl"))
                                           << cfg("form", "key=large-curl") << cfg("form", "file=@" + large)
                                           << cfg("output", "/dev/null");
    ChildResult cur = runCurl(dir + "/curl-large.cfg");
    double mib = static_cast<double>(largeMiB);
    std::printf("large upload       %10s %10s %12s\n", "seconds", "MiB/s", "peak RSS MiB");
    std::printf("  resumable Put    %10.2f %10.1f %12.1f %s\n", res.seconds, mib / res.seconds, res.maxRssKiB / 1024.0,
                res.ok ? "" : "FAILED");
    std::printf("  curl form post   %10.2f %10.1f %12.1f %s\n", cur.seconds, mib / cur.seconds, cur.maxRssKiB / 1024.0,
                cur.ok ? "" : "FAILED");
    std::printf("  ratio (resumable/curl throughput): %.2f (goal >= 0.7)\n\n", cur.seconds / res.seconds);

    // 2. Small form uploads in one process vs one curl process.
    int64_t c0 = connections(z);
    ChildResult forms = runChild({self, "--child-forms", z.url(), dir, std::to_string(smallCount)});
    int64_t c1 = connections(z);
    std::ofstream cf(dir + "/curl-small.cfg");
    for (int i = 0; i < smallCount; i++) {
      if (i) cf << "next\n";
      std::string key = "small-curl/" + std::to_string(i);
      cf << cfg("url", z.url() + "/") << cfg("form", "token=" + token(key)) << cfg("form", "key=" + key)
         << cfg("form", "file=@" + dir + "/small-" + std::to_string(i % 16)) << cfg("output", "/dev/null");
    }
    cf.close();
    ChildResult curls = runCurl(dir + "/curl-small.cfg");
    int64_t c2 = connections(z);
    std::printf("%d form uploads   %10s %10s %12s\n", smallCount, "seconds", "uploads/s", "connections");
    std::printf("  form Put2        %10.2f %10.0f %12lld %s\n", forms.seconds, smallCount / forms.seconds,
                static_cast<long long>(c1 - c0 - 1), forms.ok ? "" : "FAILED");
    std::printf("  curl, one process%10.2f %10.0f %12lld %s\n", curls.seconds, smallCount / curls.seconds,
                static_cast<long long>(c2 - c1 - 1), curls.ok ? "" : "FAILED");
    std::printf("  ratio (Put2/curl rate): %.2f (goal >= 0.8)\n\n", curls.seconds / forms.seconds);

    // 3. Peak memory against the file size.
    ChildResult med = runChild({self, "--child-resumable", z.url(), medium, "medium-resumable"});
    std::printf("peak RSS of a resumable upload: %lld MiB file %.1f MiB, 10 MiB file %.1f MiB (goal < 64 MiB)\n",
                static_cast<long long>(largeMiB), res.maxRssKiB / 1024.0, med.maxRssKiB / 1024.0);
    if (!res.ok || !cur.ok || !forms.ok || !curls.ok || !med.ok) rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "--child-resumable") return ostrel::childResumable(a[1], a[2], a[3]);
  if (a.size() == 4 && a[0] == "--child-forms") return ostrel::childForms(a[1], a[2], std::stoi(a[3]));
  int64_t largeMiB = 1024;
  int smallCount = 1000, smallKiB = 4;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--large-mib") largeMiB = std::stoll(a[i + 1]);
    else if (a[i] == "--small-count") smallCount = std::stoi(a[i + 1]);
    else if (a[i] == "--small-kib") smallKiB = std::stoi(a[i + 1]);
  }
  return ostrel::run(largeMiB, smallCount, smallKiB);
}
