/*
 * Formats log lines and writes them to a sink. Output drops a line below the output level.
 * Otherwise, under the logger's mutex, it counts the line per level and builds it in a shared
 * buffer: prefix, date and time, request id, level tag, source location and text, ending in a
 * newline. Die, Raise and WriteStack log at fatal, panic and error level and then exit, throw, or
 * append a call stack. Std gives a process-wide logger writing to standard error.
 */
#include "log/log.h"

#include <execinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace ostrel::log {

namespace {
// Tags indexed by level number 0 to 5; LevelTag maps any other number to "[?]".
constexpr std::string_view kTags[] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};
// Bound, in bytes, on the stack text built by WriteStack.
constexpr size_t kStackBufSize = 1048576;

// Zero-padded to width; for example, month 3 with width 2 gives "03".
void AppendNum(std::string& b, long v, int width) {
  char tmp[24];
  int n = snprintf(tmp, sizeof tmp, "%0*ld", width, v);
  b.append(tmp, n);
}
}  // namespace

std::string_view LevelTag(int lvl) {
  if (lvl < 0 || lvl > 5) return "[?]";
  return kTags[lvl];
}

error FdSink::Write(std::string_view line) {
  // write may take only part of the line, so the rest is written again until all of it is out or a
  // non-EINTR error occurs.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errno(errno);
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string ShortPath(std::string_view file, bool modulePath) {
  if (modulePath) {
    // With modulePath, keeps what follows the last "/src/", so "a/src/log/log.cpp" gives
    // "log/log.cpp". Otherwise only the base name is kept.
    auto i = file.rfind("/src/");
    if (i == std::string_view::npos) return std::string(file);
    return std::string(file.substr(i + 5));
  }
  auto i = file.rfind('/');
  if (i == std::string_view::npos) return std::string(file);
  return std::string(file.substr(i + 1));
}

Logger::Logger(Sink* out, std::string prefix, int flag) : prefix_(std::move(prefix)), flag_(flag), out_(out) {}

error Logger::Output(std::string_view reqId, int lvl, const Where& where, std::string_view s) {
  // The level is read without the lock, so filtered lines take no lock at all.
  if (lvl < level_.load(std::memory_order_relaxed)) return {};
  struct timeval tv;
  // The time is taken before the lock, so it records when Output was called rather than when the
  // lock was granted.
  gettimeofday(&tv, nullptr);
  // buf_ is reused by every call, so the lock guards it together with the counters, flags, prefix
  // and sink.
  std::lock_guard<std::mutex> lock(mu_);
  if (lvl >= 0 && lvl < 6) levelStats_[lvl]++;
  buf_.clear();
  buf_ += prefix_;
  // FlagMicroseconds alone is enough to print the time.
  if (flag_ & (FlagDate | FlagTime | FlagMicroseconds)) {
    struct tm t;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &t);
    if (flag_ & FlagDate) {
      AppendNum(buf_, t.tm_year + 1900, 4);
      buf_ += '/';
      AppendNum(buf_, t.tm_mon + 1, 2);
      buf_ += '/';
      AppendNum(buf_, t.tm_mday, 2);
      buf_ += ' ';
    }
    if (flag_ & (FlagTime | FlagMicroseconds)) {
      AppendNum(buf_, t.tm_hour, 2);
      buf_ += ':';
      AppendNum(buf_, t.tm_min, 2);
      buf_ += ':';
      AppendNum(buf_, t.tm_sec, 2);
      if (flag_ & FlagMicroseconds) {
        buf_ += '.';
        AppendNum(buf_, tv.tv_usec, 6);
      }
      buf_ += ' ';
    }
  }
  if (!reqId.empty()) {
    buf_ += '[';
    buf_ += reqId;
    buf_ += ']';
  }
  if (flag_ & FlagLevelTag) buf_ += LevelTag(lvl);
  if (flag_ & (FlagShortFile | FlagLongFile)) {
    const char* file = where.file_name();
    std::string path = (file && *file) ? file : "???";
    if (flag_ & FlagShortFile) path = ShortPath(path, (flag_ & FlagModulePath) != 0);
    buf_ += ' ';
    buf_ += path;
    buf_ += ':';
    // Without a file name, the line number is printed as 0.
    buf_ += std::to_string(file && *file ? where.line() : 0);
    buf_ += ": ";
  }
  buf_ += s;
  // An empty text gets no newline added.
  if (!s.empty() && s.back() != '\n') buf_ += '\n';
  // With no sink, the line is still built and counted but goes nowhere.
  return out_ ? out_->Write(buf_) : error();
}

void Logger::Die(const Where& w, const std::string& s) {
  // Logs with an empty request id, then ends the process with status 1. std::exit does not unwind
  // the stack.
  Output("", Lfatal, w, s);
  std::exit(1);
}

void Logger::Raise(const Where& w, const std::string& s) {
  Output("", Lpanic, w, s);
  // The line is written before the throw, so it appears even if the exception is caught.
  throw PanicError(s);
}

void Logger::WriteStack(const Where& w, const std::string& s) {
  void* frames[256];
  // Takes up to 256 frames. The text is cut at kStackBufSize bytes and then logged as one entry at
  // error level.
  int n = backtrace(frames, 256);
  std::string text = s + "\n";
  char** syms = backtrace_symbols(frames, n);
  for (int i = 0; i < n && syms; i++) {
    text += syms[i];
    text += '\n';
    if (text.size() >= kStackBufSize) {
      text.resize(kStackBufSize);
      break;
    }
  }
  // backtrace_symbols returns a single malloc'd block, so one free releases all the strings.
  free(syms);
  text += '\n';
  Output("", Lerror, w, text);
}

std::array<int64_t, 6> Logger::Stat() {
  std::lock_guard<std::mutex> lock(mu_);
  return levelStats_;
}
int Logger::Flags() {
  std::lock_guard<std::mutex> lock(mu_);
  return flag_;
}
void Logger::SetFlags(int flag) {
  std::lock_guard<std::mutex> lock(mu_);
  flag_ = flag;
}
std::string Logger::Prefix() {
  std::lock_guard<std::mutex> lock(mu_);
  return prefix_;
}
void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  prefix_ = std::move(prefix);
}
void Logger::SetOutputLevel(int lvl) {
  std::lock_guard<std::mutex> lock(mu_);
  level_.store(lvl, std::memory_order_relaxed);
}
void Logger::SetOutput(Sink* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = out;
}

Logger& Std() {
  // Function-local statics are built on first use; the sink writes to descriptor 2, standard
  // error.
  static FdSink stderrSink(2);
  static Logger std(&stderrSink, "", FlagsDefault);
  return std;
}

}  // namespace ostrel::log
