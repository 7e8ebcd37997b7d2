// Ignore rules: glob patterns from an ignore file in the root of a walked
// tree, converted to regular expressions and searched for in each path below
// the root.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "path/fileinfo.h"

namespace ostrel::ignore {

// "the path is not under root path".
extern const error EPath;

class Ignore {
 public:
  std::string Root;  // absolute, cleaned
  std::vector<std::unique_ptr<RE2>> Patterns;
  std::vector<std::unique_ptr<RE2>> PatternsNon;  // from "!" lines; they win

  // Whether path (which must lie under Root) is ignored: a negated pattern
  // found in it clears it, otherwise any pattern found in it ignores it.
  std::pair<bool, error> Match(const std::string& path, const path::FileInfo* info) const;
};

// Reads the ignore file fileName (every line at most 4095 bytes) and converts
// its patterns; blank lines and lines starting with "#" are no patterns.
error New(const std::string& root, const std::string& fileName, Ignore* out);

// Converts the patterns. A line "!p" negates p; "\!p" is the pattern "!p". A
// pattern that is not a valid shell pattern, or whose expression does not
// compile, fails the whole set with "<pattern> invalid: <reason>".
error NewIgnore(const std::string& root, const std::vector<std::string>& patterns, Ignore* out);

}  // namespace ostrel::ignore
