// Comment-tolerant JSON configuration files. A "#" outside double-quoted
// strings starts a comment that runs to the end of its line. Object keys are
// matched to a record's keys exactly, or else without regard to letter case;
// unknown keys are ignored; a value of the wrong JSON type fails the decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace ostrel::cc {

// One member of a record and its JSON key. A JSON null leaves the member as
// it is.
struct Field {
  std::string key;
  std::variant<std::string*, int64_t*, bool*> target;
};

// Files larger than this are refused without being read whole.
inline constexpr int64_t kMaxFileSize = 16 << 20;
// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxDepth = 1000;

// Decodes one JSON value, which must be an object (or null), into fields.
error DecodeJSON(std::string_view text, const std::vector<Field>& fields);

// Reads confName, removes comments and decodes it into fields. A read error is
// returned as it comes from the operating system.
error LoadFile(const std::vector<Field>& fields, const std::string& confName);

// Decodes into the record conf points to; the record's keys come from
// JSONFields(*conf), found next to the record's type.
template <class T>
error LoadFile(T* conf, const std::string& confName) {
  return LoadFile(JSONFields(*conf), confName);
}

// Applies trimCommentsLine to every "\n"-separated line.
std::string trimComments(std::string_view data);
// The line up to its first "#" outside double quotes. A backslash followed by
// a backslash or a double quote is copied with it, and that quote is not
// counted.
std::string trimCommentsLine(std::string_view line);

}  // namespace ostrel::cc
