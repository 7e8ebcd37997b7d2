/*
 * Tracks the bytes a resumable upload's workers report and shows them throttled: every 500 ms as a
 * redrawn line when standard error is a terminal, otherwise every 5 s as Info log lines. Chunk
 * updates the per-block totals under the mutex and calls Report once the interval has passed;
 * Finish clears a shown line once, and the destructor calls it.
 */
#include "stg/zelvane/progress.h"

#include <unistd.h>

#include "fmt/bytesize.h"
#include "fmt/fmt.h"
#include "log/log.h"

namespace ostrel::stg::zelvane {

namespace {
constexpr auto kLogEvery = std::chrono::seconds(5);
constexpr auto kTtyEvery = std::chrono::milliseconds(500);

std::string Duration(double s) {
  // Rounds to whole seconds: 3725.4 gives 3725, printed as 1h02m; 75 prints as 1m15s.
  long t = static_cast<long>(s + 0.5);
  char buf[32];
  if (t >= 3600)
    snprintf(buf, sizeof buf, "%ldh%02ldm", t / 3600, (t / 60) % 60);
  else if (t >= 60)
    snprintf(buf, sizeof buf, "%ldm%02lds", t / 60, t % 60);
  else
    snprintf(buf, sizeof buf, "%lds", t);
  return buf;
}
}  // namespace

// The log level is read once here; a later change does not affect this upload.
Progress::Progress(std::string key, int64_t total)
    : key_(std::move(key)),
      total_(total),
      start_(Clock::now()),
      last_(start_),
      enabled_(log::Std().OutputLevel() <= log::Linfo),
      tty_(isatty(2) == 1) {}

std::string Progress::Describe(const std::string& key, int64_t done, int64_t total, double seconds) {
  double rate = seconds > 0 ? done / seconds : 0;
  // Integer percent, truncated; a zero total counts as 100%.
  int pct = total > 0 ? static_cast<int>(done * 100 / total) : 100;
  std::string left = rate > 0 ? Duration((total - done) / rate) : "?";
  return fmt::Format("Uploading %v: %v of %v (%v%%), %v/s, %v left", key, fmt::ByteSize(static_cast<double>(done)),
                     fmt::ByteSize(static_cast<double>(total)), pct, fmt::ByteSize(rate), left);
}

void Progress::Chunk(int blkIdx, uint32_t offset) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t& prev = blocks_[blkIdx];
  // Only growth counts: each block keeps its highest offset, so a repeated or lower offset adds
  // nothing.
  if (offset > prev) {
    done_ += offset - prev;
    prev = offset;
  }
  auto now = Clock::now();
  // The first report comes only after one full interval from the start.
  if (now - last_ >= (tty_ ? std::chrono::duration_cast<Clock::duration>(kTtyEvery)
                           : std::chrono::duration_cast<Clock::duration>(kLogEvery))) {
    last_ = now;
    Report(now);
  }
}

void Progress::Report(Clock::time_point now) {
  double secs = std::chrono::duration<double>(now - start_).count();
  std::string text = Describe(key_, done_, total_, secs);
  if (tty_) {
    // Carriage return plus erase-line redraws the same terminal line in place.
    std::string line = "\r\033[K" + text;
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
    lineShown_ = true;
  } else {
    log::Info(text);
  }
}

void Progress::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  // Later calls do nothing, so Put's explicit call and the destructor clear the line at most once.
  if (finished_) return;
  finished_ = true;
  if (lineShown_) {
    static const char clear[] = "\r\033[K";
    ssize_t ignored = write(2, clear, sizeof clear - 1);
    (void)ignored;
  }
}

}  // namespace ostrel::stg::zelvane
