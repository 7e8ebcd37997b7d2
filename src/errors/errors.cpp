/*
 * Unwraps causes, renders a chain level as one arrow line followed by the levels below it, and
 * writes a record's message to the log at a chosen level.
 */
#include "errors/errors.h"

namespace ostrel::errors {

error Err(const error& err) {
  if (err.HasCause()) {
    error c = err.Cause();
    // Wrapping a record keeps its root, because a record's cause is its Err.
    if (c) return c;
  }
  return err;
}

std::string Detail(const error& err) {
  if (err.HasDetail()) return err.ErrorDetail();
  return " ==> " + err.Error();
}

std::string ErrorInfo::ErrorDetail() const {
  std::string s = " ==> ";
  s += File.empty() ? "???" : log::ShortPath(File, true);
  s += ':';
  s += std::to_string(Line);
  s += ": ";
  s += Err.Error();
  s += " ~ ";
  s += fmt::Sprintln(Cmd);
  if (Why) {
    s += Detail(Why);
  } else {
    // Drops the newline that Sprintln ends with, so the last line has none.
    s.pop_back();
  }
  return s;
}

std::optional<std::string> ErrorInfo::Method() const {
  if (Cmd.empty() || !Cmd[0].IsString()) return std::nullopt;
  std::string m = Cmd[0].Text();
  auto i = m.find(' ');
  // Example: "ab cd" gives "ab", while "a cd" stays whole.
  if (i != std::string::npos && i >= 2) m.resize(i);
  return m;
}

std::string ErrorInfo::LogMessage() const {
  auto m = Method();
  if (m) return *m + " failed:\n" + ErrorDetail();
  return ErrorDetail();
}

const Record& Record::Log(int level, std::string_view reqId, log::Where w) const {
  log::Std().Output(reqId, level, w, r_->LogMessage());
  return *this;
}

}  // namespace ostrel::errors
