/*
 * Builds and recognises the temporary names that puts write under, and deletes those whose process
 * id no longer names a running process. TempName and TempNameOwner must agree on the layout:
 * prefix, pid, dot, counter, suffix. LeftoverSweeper keeps the set of directories it has already
 * swept behind a mutex, so RemoveLeftovers runs at most once per directory for each sweeper.
 */
#include "stg/local/leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace ostrel::stg::local {

namespace {
constexpr std::string_view kPrefix = ".ostrel-put.";
constexpr std::string_view kSuffix = ".tmp";
}  // namespace

std::string TempName() {
  // Shared by all threads; fetch_add hands each call a distinct number within this process.
  static std::atomic<uint64_t> counter{0};
  return std::string(kPrefix) + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
         std::string(kSuffix);
}

long TempNameOwner(const std::string& name) {
  std::string_view n = name;
  // At least one character must remain between prefix and suffix.
  if (n.size() <= kPrefix.size() + kSuffix.size() || !n.starts_with(kPrefix) || !n.ends_with(kSuffix)) return 0;
  n.remove_prefix(kPrefix.size());
  n.remove_suffix(kSuffix.size());
  size_t dot = n.find('.');
  // The middle must be "<digits>.<digits>" with both parts non-empty: ".ostrel-put.123.4.tmp"
  // leaves "123.4" and yields 123, while ".ostrel-put.123.tmp" leaves "123", finds no dot and
  // yields 0.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == n.size()) return 0;
  long pid = 0;
  for (char c : n.substr(0, dot)) {
    // Stops before pid * 10 could leave the range of long.
    if (c < '0' || c > '9' || pid > 1000000000) return 0;
    pid = pid * 10 + (c - '0');
  }
  for (char c : n.substr(dot + 1))
    if (c < '0' || c > '9') return 0;
  return pid;
}

int RemoveLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  const long self = ::getpid();
  while (struct dirent* e = ::readdir(d)) {
    long pid = TempNameOwner(e->d_name);
    // Zero means the name is not a temporary one; files of this process may belong to puts still
    // running.
    if (pid <= 0 || pid == self) continue;
    // ESRCH: no such process. EPERM means it exists under another user.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // dir must end in "/" for this join to name the file.
    if (::unlink((dir + e->d_name).c_str()) == 0) removed++;
  }
  ::closedir(d);
  return removed;
}

void LeftoverSweeper::BeforePut(const std::string& dir) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first caller for a directory sweeps. The sweep runs outside the lock, so a later
    // call for the same directory may return while it is still going.
    if (!swept_.insert(dir).second) return;
  }
  RemoveLeftovers(dir);
}

}  // namespace ostrel::stg::local
