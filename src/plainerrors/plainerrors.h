// The front end's variant of the error chain: records carry no source position
// and render their arguments in run style.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "errors/errors.h"

namespace ostrel::plainerrors {

using errors::Detail;
using errors::Err;

class ErrorInfo : public ErrorImpl {
 public:
  error Err;
  error Why;
  fmt::Args Cmd;

  std::string Error() const override { return Err.Error(); }
  error Cause() const override { return Err; }
  bool HasCause() const override { return true; }
  bool HasDetail() const override { return true; }
  std::string ErrorDetail() const override;
  int Errno() const override { return Err.Errno(); }

  // The first Cmd value when it is a text, whole.
  std::optional<std::string> Method() const;
  std::string LogMessage() const;
};

class Record {
 public:
  explicit Record(std::shared_ptr<ErrorInfo> r) : r_(std::move(r)) {}
  Record& Detail(const error& why) {
    r_->Why = why;
    return *this;
  }
  const Record& Warn(log::Where w = log::Where::current()) const;
  operator error() const { return error(r_); }
  std::string ErrorDetail() const { return r_->ErrorDetail(); }
  std::string LogMessage() const { return r_->LogMessage(); }

 private:
  std::shared_ptr<ErrorInfo> r_;
};

template <class... T>
Record Info(const error& err, const T&... cmd) {
  auto r = std::make_shared<ErrorInfo>();
  r->Err = Err(err);
  r->Cmd = fmt::Args{fmt::Arg(cmd)...};
  return Record(std::move(r));
}

}  // namespace ostrel::plainerrors
