// Shell file-name patterns: "*" matches any run of characters other than "/",
// "?" one such character, "[...]" a character class ("^" negates it, "a-z" is
// a range), and "\" quotes the next character.
#pragma once

#include <string_view>
#include <utility>

#include "errors/error.h"

namespace ostrel::ignore {

// "syntax error in pattern".
extern const error ErrBadPattern;

// Whether name matches the whole pattern. A malformed pattern reports
// ErrBadPattern wherever the malformed part stands, even when name failed to
// match before it.
std::pair<bool, error> ShellMatch(std::string_view pattern, std::string_view name);

}  // namespace ostrel::ignore
