/*
 * Renders front-end error records: ErrorDetail shows the wrapped error and its run-style
 * arguments, LogMessage prefixes a leading text argument as the method, and Warn logs that
 * message.
 */
#include "plainerrors/plainerrors.h"

namespace ostrel::plainerrors {

std::string ErrorInfo::ErrorDetail() const {
  std::string s = " ==> " + Err.Error() + " ~ " + fmt::Sprint(Cmd);
  // The cause's detail follows on its own line after the first.
  if (Why) s += "\n" + Detail(Why);
  return s;
}

std::optional<std::string> ErrorInfo::Method() const {
  if (Cmd.empty() || !Cmd[0].IsString()) return std::nullopt;
  return Cmd[0].Text();
}

std::string ErrorInfo::LogMessage() const {
  auto m = Method();
  if (m) return *m + " failed:\n" + ErrorDetail();
  return ErrorDetail();
}

const Record& Record::Warn(log::Where w) const {
  log::Std().Output("", log::Lwarn, w, r_->LogMessage());
  return *this;
}

}  // namespace ostrel::plainerrors
