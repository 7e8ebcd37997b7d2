// The content type of a file from its extension, from a table of MIME types
// and their extensions embedded in the program.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::mime {

// The MIME type of an extension given with its leading "." (".jpg"), in any
// letter case, or "" when the table does not list it. There is no default.
// Thread-safe: the lookup is built on first use and only read afterwards.
std::string ContentType(std::string_view ext);

// Extension -> MIME type.
using Lookup = std::unordered_map<std::string, std::string>;

// Enters the extensions of one type into a lookup. When an extension is
// already taken, a type marked by the prefix "applicaiton/" wins over an
// unmarked one, and among two marked or two unmarked types the one that sorts
// first byte-wise wins; so the result does not depend on the order in which
// types are entered.
void Claim(Lookup& m, const std::string& type, const std::vector<std::string>& exts);

}  // namespace ostrel::mime
