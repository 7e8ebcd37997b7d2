// The result of one service operation as the service reports it: an HTTP
// status (200 on success, the service's own 612, 614 and 701 among the
// failures) and the text for the "error" member of the JSON error reply.
#pragma once

#include <string>

namespace ostrel::zelvaned {

struct Outcome {
  int code = 200;
  std::string error;

  bool ok() const { return code == 200; }
  static Outcome Ok() { return {}; }
  static Outcome Fail(int code, std::string text) { return {code, std::move(text)}; }
};

// The service's status codes beyond HTTP's.
inline constexpr int kNoSuchEntry = 612;
inline constexpr int kEntryExists = 614;
inline constexpr int kInvalidContext = 701;

inline Outcome NoSuchEntry() { return Outcome::Fail(kNoSuchEntry, "no such file or directory"); }
inline Outcome EntryExists() { return Outcome::Fail(kEntryExists, "file exists"); }
inline Outcome InvalidContext() { return Outcome::Fail(kInvalidContext, "invalid or expired ctx"); }

}  // namespace ostrel::zelvaned
