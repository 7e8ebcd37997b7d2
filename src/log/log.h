// The levelled logger. Every line is assembled in the logger's buffer and
// written in one call under its mutex, so lines of concurrent threads never
// interleave. The process-wide logger Std writes to standard error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fmt/fmt.h"

namespace ostrel::log {

enum Level : int { Ldebug = 0, Linfo = 1, Lwarn = 2, Lerror = 3, Lpanic = 4, Lfatal = 5 };

enum Flag : int {
  FlagDate = 1,
  FlagTime = 2,
  FlagMicroseconds = 4,
  FlagLongFile = 8,
  FlagShortFile = 16,
  FlagModulePath = 32,
  FlagLevelTag = 64,
  FlagsDefault = 119,
};

// The source position written into a line.
using Where = std::source_location;

// A first operand that also captures the caller's position.
struct Here {
  template <class T>
  Here(const T& v, Where w = Where::current()) : arg(v), where(w) {}
  fmt::Arg arg;
  Where where;
};

// A format text that also captures the caller's position.
struct FormatHere {
  template <class T>
    requires std::convertible_to<T, std::string_view>
  FormatHere(const T& f, Where w = Where::current()) : format(f), where(w) {}
  std::string_view format;
  Where where;
};

// What Panic raises: an exception carrying the line's text.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A byte sink for log lines; the logger calls it once per line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual error Write(std::string_view line) = 0;
};

// A sink on a file descriptor (standard error for Std).
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  error Write(std::string_view line) override;

 private:
  int fd_;
};

// The path as log lines show it: cut after the last "/src/" with
// FlagModulePath, after the last "/" otherwise; whole when there is no cut.
std::string ShortPath(std::string_view file, bool modulePath);

class Logger {
 public:
  Logger(Sink* out, std::string prefix, int flag);

  // Writes one line: header, s, and a newline unless s is empty or ends with
  // one. Returns the sink's error; nothing is written below the output level.
  error Output(std::string_view reqId, int lvl, const Where& where, std::string_view s);

  template <class... T>
  void Print(Here first, const T&... v) { Output("", Linfo, first.where, fmt::Sprint({first.arg, fmt::Arg(v)...})); }
  template <class... T>
  void Printf(FormatHere f, const T&... v) { Output("", Linfo, f.where, fmt::Format(f.format, v...)); }
  template <class... T>
  void Println(Here first, const T&... v) { Output("", Linfo, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...})); }

  template <class... T>
  void Debug(Here first, const T&... v) {
    if (Ldebug < level_.load(std::memory_order_relaxed)) return;
    Output("", Ldebug, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...}));
  }
  template <class... T>
  void Debugf(FormatHere f, const T&... v) {
    if (Ldebug < level_.load(std::memory_order_relaxed)) return;
    Output("", Ldebug, f.where, fmt::Format(f.format, v...));
  }
  template <class... T>
  void Info(Here first, const T&... v) {
    if (Linfo < level_.load(std::memory_order_relaxed)) return;
    Output("", Linfo, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...}));
  }
  template <class... T>
  void Infof(FormatHere f, const T&... v) {
    if (Linfo < level_.load(std::memory_order_relaxed)) return;
    Output("", Linfo, f.where, fmt::Format(f.format, v...));
  }
  template <class... T>
  void Warn(Here first, const T&... v) { Output("", Lwarn, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...})); }
  template <class... T>
  void Warnf(FormatHere f, const T&... v) { Output("", Lwarn, f.where, fmt::Format(f.format, v...)); }
  template <class... T>
  void Error(Here first, const T&... v) { Output("", Lerror, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...})); }
  template <class... T>
  void Errorf(FormatHere f, const T&... v) { Output("", Lerror, f.where, fmt::Format(f.format, v...)); }

  // Write at Fatal, then end the process with status 1.
  template <class... T>
  [[noreturn]] void Fatal(Here first, const T&... v) { Die(first.where, fmt::Sprint({first.arg, fmt::Arg(v)...})); }
  template <class... T>
  [[noreturn]] void Fatalf(FormatHere f, const T&... v) { Die(f.where, fmt::Format(f.format, v...)); }
  template <class... T>
  [[noreturn]] void Fatalln(Here first, const T&... v) { Die(first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...})); }

  // Write at Panic, then throw PanicError with the same text.
  template <class... T>
  [[noreturn]] void Panic(Here first, const T&... v) { Raise(first.where, fmt::Sprint({first.arg, fmt::Arg(v)...})); }
  template <class... T>
  [[noreturn]] void Panicf(FormatHere f, const T&... v) { Raise(f.where, fmt::Format(f.format, v...)); }
  template <class... T>
  [[noreturn]] void Panicln(Here first, const T&... v) { Raise(f_where(first), fmt::Sprintln({first.arg, fmt::Arg(v)...})); }

  // Write at Error the run-style text and a stack trace. The trace is the
  // calling thread's: the process's other threads cannot be walked portably.
  template <class... T>
  void Stack(Here first, const T&... v) { WriteStack(first.where, fmt::Sprint({first.arg, fmt::Arg(v)...})); }
  template <class... T>
  void SingleStack(Here first, const T&... v) { WriteStack(first.where, fmt::Sprint({first.arg, fmt::Arg(v)...})); }

  // Lines written per level, counting only lines that passed the filter.
  std::array<int64_t, 6> Stat();
  int Flags();
  void SetFlags(int flag);
  std::string Prefix();
  void SetPrefix(std::string prefix);
  void SetOutputLevel(int lvl);
  int OutputLevel() const { return level_.load(std::memory_order_relaxed); }
  // Replaces the sink (tests capture lines this way).
  void SetOutput(Sink* out);

 private:
  [[noreturn]] void Die(const Where& w, const std::string& s);
  [[noreturn]] void Raise(const Where& w, const std::string& s);
  void WriteStack(const Where& w, const std::string& s);
  static const Where& f_where(const Here& h) { return h.where; }

  std::mutex mu_;
  std::string prefix_;
  int flag_;
  std::atomic<int> level_{Linfo};
  Sink* out_;
  std::string buf_;
  std::array<int64_t, 6> levelStats_{};
};

// The process-wide logger on standard error.
Logger& Std();

// The tag of a level, such as "[INFO]".
std::string_view LevelTag(int lvl);

template <class... T>
void Debug(Here first, const T&... v) {
  if (Ldebug < Std().OutputLevel()) return;
  Std().Output("", Ldebug, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...}));
}
template <class... T>
void Debugf(FormatHere f, const T&... v) {
  if (Ldebug < Std().OutputLevel()) return;
  Std().Output("", Ldebug, f.where, fmt::Format(f.format, v...));
}
template <class... T>
void Info(Here first, const T&... v) {
  if (Linfo < Std().OutputLevel()) return;
  Std().Output("", Linfo, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...}));
}
template <class... T>
void Infof(FormatHere f, const T&... v) {
  if (Linfo < Std().OutputLevel()) return;
  Std().Output("", Linfo, f.where, fmt::Format(f.format, v...));
}
template <class... T>
void Warn(Here first, const T&... v) { Std().Output("", Lwarn, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...})); }
template <class... T>
void Warnf(FormatHere f, const T&... v) { Std().Output("", Lwarn, f.where, fmt::Format(f.format, v...)); }
template <class... T>
void Error(Here first, const T&... v) { Std().Output("", Lerror, first.where, fmt::Sprintln({first.arg, fmt::Arg(v)...})); }
template <class... T>
void Errorf(FormatHere f, const T&... v) { Std().Output("", Lerror, f.where, fmt::Format(f.format, v...)); }

inline void SetOutputLevel(int lvl) { Std().SetOutputLevel(lvl); }

}  // namespace ostrel::log
