// Error chains. A caller that passes a failure up wraps it with
//   return errors::Info(err, "operation failed", arg...).Detail(err);
// The record remembers the caller's source position and renders the chain one
// line per level, outermost first, ending with the root error's message.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "errors/error.h"
#include "fmt/fmt.h"
#include "log/log.h"

namespace ostrel::errors {

// The cause when err offers a non-empty one, otherwise err itself.
error Err(const error& err);

// err.ErrorDetail() when err offers it, otherwise " ==> " and its message.
std::string Detail(const error& err);

// One level of a chain.
class ErrorInfo : public ErrorImpl {
 public:
  error Err;             // the root error, already unwrapped
  error Why;             // the error rendered after this level, or empty
  fmt::Args Cmd;         // the message and its arguments
  std::string File = "???";
  int Line = 0;

  std::string Error() const override { return Err.Error(); }
  error Cause() const override { return Err; }
  bool HasCause() const override { return true; }
  bool HasDetail() const override { return true; }
  std::string ErrorDetail() const override;
  int Errno() const override { return Err.Errno(); }

  // The first Cmd value when it is a text, cut before its first space when
  // that space stands at index 2 or later.
  std::optional<std::string> Method() const;
  // Method, " failed:\n" and ErrorDetail(), or ErrorDetail() alone.
  std::string LogMessage() const;
};

// A handle on a new record: chains Detail and the logging operations, and
// converts to an error.
class Record {
 public:
  explicit Record(std::shared_ptr<ErrorInfo> r) : r_(std::move(r)) {}
  Record& Detail(const error& why) {
    r_->Why = why;
    return *this;
  }
  const Record& Warn(log::Where w = log::Where::current()) const { return Log(log::Lwarn, "", w); }
  const Record& LogWarn(std::string_view reqId, log::Where w = log::Where::current()) const {
    return Log(log::Lwarn, reqId, w);
  }
  const Record& LogError(std::string_view reqId, log::Where w = log::Where::current()) const {
    return Log(log::Lerror, reqId, w);
  }
  const Record& Log(int level, std::string_view reqId, log::Where w = log::Where::current()) const;

  operator error() const { return error(r_); }
  error err() const { return error(r_); }
  std::string Error() const { return r_->Error(); }
  std::string ErrorDetail() const { return r_->ErrorDetail(); }
  std::string LogMessage() const { return r_->LogMessage(); }
  const ErrorInfo& info() const { return *r_; }

 private:
  std::shared_ptr<ErrorInfo> r_;
};

// The first argument of Info; captures the caller's position.
struct ErrHere {
  ErrHere(const error& e, std::source_location w = std::source_location::current()) : err(e), where(w) {}
  error err;
  std::source_location where;
};

// A new record with Err = Err(err), Cmd = the values and the caller's position.
template <class... T>
Record Info(ErrHere err, const T&... cmd) {
  auto r = std::make_shared<ErrorInfo>();
  r->Err = Err(err.err);
  r->Cmd = fmt::Args{fmt::Arg(cmd)...};
  r->File = err.where.file_name() ? err.where.file_name() : "???";
  r->Line = static_cast<int>(err.where.line());
  return Record(std::move(r));
}

}  // namespace ostrel::errors
