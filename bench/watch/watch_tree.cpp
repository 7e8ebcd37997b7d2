// Measures the change watcher on a large tree: the time until a tree of many
// directories is watched, the process memory that costs, and the time from a
// file change to its key reaching the notify callback.
//
//   watch_tree [dirs=10000] [files=100000] [changes=20]
//
// The tree is built in a temporary directory and removed at the end.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fsw/adapter.h"
#include "fsw/watcher.h"

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// dir/d<i> for i < dirs, nested 100 per parent so the tree has some depth.
std::string dirName(int i) { return "g" + std::to_string(i / 100) + "/d" + std::to_string(i); }

error listWalk(const std::string& dir, int, const proto::WalkFunc& fn) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) fn(proto::Entry{it->path().string().substr(dir.size() + 1), ""}, {});
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int dirs = argc > 1 ? std::atoi(argv[1]) : 10000;
  int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  int changes = argc > 3 ? std::atoi(argv[3]) : 20;

  std::string tmpl = (std::filesystem::temp_directory_path() / "watch-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;

  auto t0 = Clock::now();
  for (int i = 0; i < dirs; i++) std::filesystem::create_directories(root + "/" + dirName(i));
  std::vector<std::string> keys;
  keys.reserve(files);
  for (int i = 0; i < files; i++) {
    std::string key = dirName(i % dirs) + "/f" + std::to_string(i);
    std::ofstream(root + "/" + key) << "x";
    keys.push_back(key);
  }
  std::printf("tree: %d directories (+%d groups), %d files, built in %.0f ms\n", dirs, (dirs + 99) / 100, files,
              ms(Clock::now() - t0));

  // Ready: Open adds every watch; the watcher is usable once it returns.
  long rssBefore = rssKiB();
  t0 = Clock::now();
  std::unique_ptr<fsw::Watcher> w;
  if (error err = fsw::Open(root, &w)) {
    std::fprintf(stderr, "open: %s\n", err.Error().c_str());
    return 1;
  }
  auto ready = Clock::now() - t0;
  long rssAfter = rssKiB();
  std::printf("watcher ready: %zu watches in %.1f ms; process memory +%ld KiB (%.0f bytes per watch; kernel-side "
              "watch memory is not included)\n",
              w->Watches().size(), ms(ready), rssAfter - rssBefore,
              1024.0 * (rssAfter - rssBefore) / std::max<size_t>(1, w->Watches().size()));
  t0 = Clock::now();
  w.reset();
  std::printf("watcher closed in %.1f ms\n", ms(Clock::now() - t0));

  // Latency: change one file, wait for its key.
  std::mutex mu;
  std::condition_variable cv;
  std::string want;
  Clock::time_point seen;
  bool got = false;
  auto notify = [&](const proto::ChangedEntry& e) {
    std::lock_guard lk(mu);
    if (!got && e.Key == want) {
      got = true;
      seen = Clock::now();
      cv.notify_all();
    }
  };
  std::unique_ptr<proto::Watcher> aw;
  if (error err = fsw::Watch(root, 0, false, notify, listWalk, &aw)) {
    std::fprintf(stderr, "watch: %s\n", err.Error().c_str());
    return 1;
  }
  std::mt19937 rng(42);
  std::vector<double> lat;
  for (int i = 0; i < changes; i++) {
    const std::string& key = keys[rng() % keys.size()];
    {
      std::lock_guard lk(mu);
      want = key;
      got = false;
    }
    auto start = Clock::now();
    std::ofstream(root + "/" + key, std::ios::app) << "y";
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return got; })) {
      std::printf("change %d: no key within 5 s\n", i);
      continue;
    }
    lat.push_back(ms(seen - start));
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t0 = Clock::now();
  aw.reset();
  std::printf("watch closed in %.1f ms\n", ms(Clock::now() - t0));
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    std::printf("change to key: %zu changes, median %.3f ms, max %.3f ms\n", lat.size(), lat[lat.size() / 2],
                lat.back());
  }

  t0 = Clock::now();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf("tree removed in %.0f ms\n", ms(Clock::now() - t0));
  return lat.size() == static_cast<size_t>(changes) ? 0 : 1;
}
