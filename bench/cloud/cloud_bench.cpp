// Measures the ostrel command syncing into a local zelvaned, next to the
// storage client making the same uploads directly (what bench/client
// measures), so that the cost of the engine shows as a ratio:
//   1. many small files: ostrel vs form::Put2 over the same files, in order;
//   2. one large file: ostrel vs resumable::Put of the same file;
//   3. a no-op re-sync of a large tree, which must send no request at all
//      (counted by the emulator).
// Usage: cloud_bench [--small-count N] [--small-kib N] [--large-mib N]
//                    [--noop-count N] [--work DIR]
// Uploads run in child processes so that each one's time and peak RSS are
// its own. Exits 1 when a run fails or the no-op re-sync sent a request.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "stg/local/file.h"
#include "zelvaned/testing/zelvaned_process.h"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zelvaned::testing::ZelvanedOptions;
using zelvaned::testing::ZelvanedProcess;

const std::string kAccessKey = "bench-access-key";
const std::string kSecretKey = "bench-secret-key";

// The emulator, stopped by die() too so that no process outlives the bench.
ZelvanedProcess* gServer = nullptr;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "cloud_bench: %s\n", why.c_str());
  if (gServer) gServer->Stop();
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Files of size bytes with content that differs per file (so no upload can
// be mistaken for another), 100 to a directory.
std::vector<std::string> makeTree(const std::string& root, int count, size_t size) {
  std::vector<std::string> keys;
  std::vector<char> buf(size);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < count; i++) {
    std::string dir = "d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(root + "/" + dir);
    std::string key = dir + "/f" + std::to_string(i % 100) + ".dat";
    for (size_t j = 0; j < size; j += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&buf[j], &x, std::min<size_t>(8, size - j));
    }
    std::ofstream(root + "/" + key, std::ios::binary).write(buf.data(), std::streamsize(size));
    keys.push_back(key);
  }
  return keys;
}

void makeLargeFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  uint64_t x = 0x2545f4914f6cdd1dull;
  for (int64_t done = 0; done < size;) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&buf[i], &x, 8);
    }
    auto n = std::streamsize(std::min<int64_t>(size - done, int64_t(buf.size())));
    out.write(buf.data(), n);
    done += n;
  }
  if (!out) die("cannot write " + path);
}

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

Run waitFor(pid_t pid, Clock::time_point start) {
  int ws = 0;
  rusage ru{};
  if (wait4(pid, &ws, 0, &ru) != pid) die("wait4 failed");
  return {seconds(Clock::now() - start), ru.ru_maxrss, WIFEXITED(ws) ? WEXITSTATUS(ws) : -1};
}

// Runs ostrel on a task file with HOME and the endpoints set; its standard
// error goes to logPath.
Run runOstrel(const std::string& ostrel, const std::string& task, const std::string& home, const std::string& url,
              const std::string& logPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name == "HOME" || name == "OSTREL_RS_HOST" || name == "OSTREL_UP_HOST" || name == "http_proxy" ||
        name == "HTTP_PROXY" || name == "all_proxy" || name == "ALL_PROXY")
      continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home);
  env.push_back("OSTREL_RS_HOST=" + url);
  env.push_back("OSTREL_UP_HOST=" + url);
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {ostrel, task};
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, ostrel.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + ostrel);
  return waitFor(pid, start);
}

// Runs fn in a child process: the client-level uploads, timed the same way.
template <class F>
Run runChild(F fn) {
  std::fflush(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) _exit(fn() ? 0 : 1);
  return waitFor(pid, start);
}

std::string token(const std::string& bucket, const std::string& key) {
  auth::Mac mac{kAccessKey, kSecretKey};
  auth::PutPolicy p;
  p.Scope = bucket + ":" + key;
  p.Expires = 2592000;
  return p.Token(&mac);
}

bool openFile(const std::string& path, std::unique_ptr<stg::local::File>* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  *out = std::make_unique<stg::local::File>(fd, path);
  return true;
}

// What the cloud destination does per small file, without the engine: open,
// sign, form upload, in the same order.
bool clientForms(const std::string& url, const std::string& root, const std::vector<std::string>& keys) {
  conf::UP_HOST = url;
  for (const auto& key : keys) {
    std::string path = root + "/" + key;
    std::unique_ptr<stg::local::File> f;
    if (!openFile(path, &f)) return false;
    form::PutExtra extra;
    extra.MimeType = "application/octet-stream";
    error err = form::Put2(nullptr, nullptr, token("client", key), key, *f, int64_t(fs::file_size(path)), &extra);
    if (err) {
      std::fprintf(stderr, "form upload of %s failed: %s\n", key.c_str(), err.Error().c_str());
      return false;
    }
  }
  return true;
}

bool clientResumable(const std::string& url, const std::string& path, const std::string& key) {
  conf::UP_HOST = url;
  std::unique_ptr<stg::local::File> f;
  if (!openFile(path, &f)) return false;
  resumable::PutExtra extra;
  error err = resumable::Put(nullptr, nullptr, token("client", key), key, *f, int64_t(fs::file_size(path)), &extra);
  if (err) std::fprintf(stderr, "resumable upload failed: %s\n", err.Error().c_str());
  return !err;
}

// The emulator's counters: requests that arrived and requests that
// succeeded, per endpoint.
struct Counters {
  nlohmann::json requests, succeeded;
};

Counters counters(const ZelvanedProcess& z) {
  nlohmann::json stats = z.Stats();
  if (stats.is_null()) die("cannot read the emulator's stats");
  return {stats["requests"], stats["succeeded"]};
}

// All requests between two readings.
int64_t sent(const Counters& before, const Counters& after) {
  int64_t n = 0;
  for (auto& [name, v] : after.requests.items()) n += v.get<int64_t>() - before.requests.value(name, int64_t(0));
  return n;
}

// Uploads that stored an object between two readings: form uploads and
// resumable uploads ("mkfile").
int64_t stored(const Counters& before, const Counters& after) {
  int64_t n = 0;
  for (const char* ep : {"form", "mkfile"})
    n += after.succeeded.value(ep, int64_t(0)) - before.succeeded.value(ep, int64_t(0));
  return n;
}

std::string writeTask(const std::string& path, const std::string& src, const std::string& bucket) {
  std::ofstream(path) << "{\"src\": \"" << src << "\", \"dest\": \"zelvane:access_key=" << kAccessKey
                      << "&secret_key=" << kSecretKey << "&bucket=" << bucket << "\", \"debug_level\": 1}\n";
  return path;
}

// One line of figures; files or mib 0 leaves that rate out.
void row(const char* name, const Run& r, double files, double mib, const std::string& note = "") {
  char filesRate[32] = "-", mibRate[32] = "-";
  if (files > 1) std::snprintf(filesRate, sizeof filesRate, "%.0f", files / r.seconds);
  if (mib > 0) std::snprintf(mibRate, sizeof mibRate, "%.1f", mib / r.seconds);
  std::printf("  %-22s %9.2f %10s %9s %9.1f  %s\n", name, r.seconds, filesRate, mibRate, r.maxRssKiB / 1024.0,
              note.c_str());
}

int bench(int smallCount, int smallKiB, int64_t largeMiB, int noopCount, std::string work) {
  std::string ostrel = std::string(OSTREL_BIN_DIR) + "/ostrel";
  if (!fs::exists(ostrel)) die(ostrel + " is missing");
  bool ownWork = work.empty();
  if (ownWork) {
    char tmpl[] = "/tmp/ostrel-cloud-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    work = tmpl;
  }
  fs::create_directories(work);
  std::string home = work + "/home";
  fs::create_directories(home);
  bool failed = false;

  ZelvanedOptions opts;
  opts.keys = {{kAccessKey, kSecretKey}};
  opts.args = {"--threads", "64"};
  opts.dataDir = work + "/zelvaned-data";
  ZelvanedProcess z(opts);
  if (!z.running()) die(z.error());
  gServer = &z;
  std::printf("zelvaned at %s (no fsync); work directory %s\n\n", z.url().c_str(), work.c_str());
  std::printf("%-24s %9s %10s %9s %9s\n", "", "seconds", "files/s", "MiB/s", "RSS MiB");

  // 1. Small files.
  {
    std::string src = work + "/small";
    auto keys = makeTree(src, smallCount, size_t(smallKiB) * 1024);
    double mib = double(smallCount) * smallKiB / 1024;
    std::printf("%d files of %d KiB\n", smallCount, smallKiB);
    Counters before = counters(z);
    Run engine = runOstrel(ostrel, writeTask(work + "/small.json", src, "engine-small"), home, z.url(),
                           work + "/small.log");
    Counters after = counters(z);
    bool ok = engine.status == 0 && stored(before, after) == smallCount;
    row("ostrel", engine, smallCount, mib, std::to_string(stored(before, after)) + " stored" + (ok ? "" : " FAILED"));
    Run client = runChild([&] { return clientForms(z.url(), src, keys); });
    bool clientOK = client.status == 0 && stored(after, counters(z)) == smallCount;
    row("client form::Put2", client, smallCount, mib, clientOK ? "" : "FAILED");
    std::printf("  ratio ostrel/client files/s: %.2f\n\n", client.seconds / engine.seconds);
    failed |= !ok || !clientOK;
    fs::remove_all(src);
  }

  // 2. One large file.
  {
    std::string src = work + "/large";
    fs::create_directories(src);
    makeLargeFile(src + "/large.bin", largeMiB << 20);
    std::printf("1 file of %lld MiB\n", static_cast<long long>(largeMiB));
    Counters before = counters(z);
    Run engine = runOstrel(ostrel, writeTask(work + "/large.json", src, "engine-large"), home, z.url(),
                           work + "/large.log");
    Counters after = counters(z);
    bool ok = engine.status == 0 && stored(before, after) == 1;
    row("ostrel", engine, 1, double(largeMiB), ok ? "" : "FAILED");
    Run client = runChild([&] { return clientResumable(z.url(), src + "/large.bin", "large.bin"); });
    bool clientOK = client.status == 0 && stored(after, counters(z)) == 1;
    row("client resumable::Put", client, 1, double(largeMiB), clientOK ? "" : "FAILED");
    std::printf("  ratio ostrel/client MiB/s: %.2f\n\n", client.seconds / engine.seconds);
    failed |= !ok || !clientOK;
    fs::remove_all(src);
  }

  // 3. A no-op re-sync: every key is recorded, so nothing may be sent.
  {
    std::string src = work + "/noop";
    makeTree(src, noopCount, 16);
    std::string task = writeTask(work + "/noop.json", src, "engine-noop");
    std::printf("%d files of 16 bytes\n", noopCount);
    Counters start = counters(z);
    Run first = runOstrel(ostrel, task, home, z.url(), work + "/noop-first.log");
    Counters before = counters(z);
    bool ok = first.status == 0 && stored(start, before) == noopCount;
    row("ostrel, first sync", first, noopCount, 0, ok ? "" : "FAILED");
    Run again = runOstrel(ostrel, task, home, z.url(), work + "/noop-again.log");
    int64_t n = sent(before, counters(z));
    bool quiet = again.status == 0 && n == 0;
    row("ostrel, no-op re-sync", again, noopCount, 0, std::to_string(n) + " requests sent" + (quiet ? "" : " FAILED"));
    failed |= !ok || !quiet;
  }

  z.Stop();
  gServer = nullptr;
  if (ownWork) fs::remove_all(work);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int smallCount = 10000, smallKiB = 4, noopCount = 100000;
  int64_t largeMiB = 1024;
  std::string work;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--small-count") smallCount = std::atoi(argv[i + 1]);
    else if (a == "--small-kib") smallKiB = std::atoi(argv[i + 1]);
    else if (a == "--large-mib") largeMiB = std::atoll(argv[i + 1]);
    else if (a == "--noop-count") noopCount = std::atoi(argv[i + 1]);
    else if (a == "--work") work = argv[i + 1];
    else ostrel::die("unknown option " + a);
  }
  if (argc % 2 == 0) ostrel::die("every option takes a value");
  return ostrel::bench(smallCount, smallKiB, largeMiB, noopCount, work);
}
