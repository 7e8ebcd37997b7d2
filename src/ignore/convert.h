// The conversion of one ignore pattern into a regular expression (RE2 syntax)
// that is searched for in a path relative to the walked root, with a leading
// "/".
#pragma once

#include <string>
#include <string_view>

namespace ostrel::ignore {

// "*.log" becomes "(.*/)?[^/]*\.log(/.*)?", "/build/" becomes "\A/build/.*".
// Only ".", "$" and "+" are escaped; every other character keeps its meaning
// in the expression.
std::string ConvertPattern(std::string_view pattern);

}  // namespace ostrel::ignore
