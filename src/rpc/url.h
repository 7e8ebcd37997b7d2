// The parts of a request URL that signing and redirects look at.
#pragma once

#include <string>

#include "errors/error.h"

namespace ostrel::rpc {

struct URL {
  std::string scheme;
  std::string host;
  std::string port;   // the explicit port, or the scheme's default
  std::string path;   // decoded, "/" when the URL has none
  std::string query;  // as written (still encoded), without "?"
  // scheme://host:port, the unit to which credentials are tied.
  std::string Origin() const { return scheme + "://" + host + ":" + port; }
};

// Parses an absolute http or https URL; the error reads `parse "<raw>": <why>`.
error ParseURL(const std::string& raw, URL& out);

// The absolute URL that ref (absolute, or relative to base) names.
error ResolveURL(const std::string& base, const std::string& ref, std::string& out);

}  // namespace ostrel::rpc
