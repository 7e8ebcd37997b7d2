// Splitting of URL query strings into forms.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace ostrel::formutil {

// Key -> values in the order they were given. Keys compare exactly.
using Form = std::map<std::string, std::vector<std::string>>;

// Replaces *out with the pairs of the query string q: pairs are separated by
// "&" or ";" (empty pairs are skipped), cut at their first "=" (no "=" means
// an empty value), and key and value are percent-decoded. A pair with a
// malformed escape is dropped and the rest still read; the call then returns
// the first such error, such as `invalid URL escape "%zz"`.
error ParseQuery(std::string_view q, Form* out);

// Percent-decodes one query component: "%" and two hexadecimal digits give
// one byte, "+" gives a space.
error QueryUnescape(std::string_view s, std::string* out);

}  // namespace ostrel::formutil
