/*
 * Adds tallies, copies the live atomic counters of Stats into a plain Tally, and renders a Tally
 * as the one-line summary of a run.
 */
#include "sync/stats.h"

#include <cstdio>

#include "fmt/bytesize.h"
#include "fmt/fmt.h"

namespace ostrel::sync {

Tally& Tally::operator+=(const Tally& o) {
  Examined += o.Examined;
  Uploaded += o.Uploaded;
  Unchanged += o.Unchanged;
  Identical += o.Identical;
  Deleted += o.Deleted;
  Failed += o.Failed;
  BytesSent += o.BytesSent;
  return *this;
}

// Each counter is loaded on its own, so a snapshot taken while the engine runs may mix counts from
// slightly different moments.
Tally Stats::Snapshot() const {
  Tally t;
  t.Examined = Examined.load();
  t.Uploaded = Uploaded.load();
  t.Unchanged = Unchanged.load();
  t.Identical = Identical.load();
  t.Deleted = Deleted.load();
  t.Failed = Failed.load();
  t.BytesSent = BytesSent.load();
  return t;
}

std::string Summary(const Tally& t, double seconds) {
  char secs[32];
  snprintf(secs, sizeof secs, "%.1fs", seconds);
  // A zero or negative duration gives a rate of 0 rather than a division by zero; 4 bytes over 2.0
  // seconds gives 2 B/s.
  double rate = seconds > 0 ? static_cast<double>(t.BytesSent) / seconds : 0;
  return fmt::Format("Examined %v keys: %v uploaded, %v unchanged, %v identical content, %v deleted, %v failed; "
                     "sent %v in %v (%v/s)",
                     t.Examined, t.Uploaded, t.Unchanged, t.Identical, t.Deleted, t.Failed,
                     fmt::ByteSize(static_cast<double>(t.BytesSent)), secs, fmt::ByteSize(rate));
}

}  // namespace ostrel::sync
