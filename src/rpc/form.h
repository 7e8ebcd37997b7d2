// Form values and their encoding as in an HTML form.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::rpc {

// Keys in ascending byte order, each with its values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// Letters, digits and "-_.~" stay, a space becomes "+", every other byte
// "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// "k=v" pairs joined by "&", keys ascending, a key once per value.
std::string Encode(const Values& v);

}  // namespace ostrel::rpc
