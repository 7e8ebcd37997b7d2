// Lexical path operations on "/"-separated paths.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace ostrel::path {

// The shortest equivalent path by lexical processing: runs of "/" become one,
// "." elements go, ".." removes the element before it (at the root it is
// dropped), and no trailing "/" remains except for the root. "" becomes ".".
std::string Clean(std::string_view p);

// p made absolute against the working directory, then cleaned. Fails only when
// p is relative and the working directory cannot be determined.
error Abs(std::string_view p, std::string* out);

// dir and name joined by one "/", dir's own trailing "/" reused.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace ostrel::path
