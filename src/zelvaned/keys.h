// The key pairs the service knows, read from a file with one
// ACCESS_KEY:SECRET_KEY pair per line. Lines that are empty or start with "#"
// are skipped. Secret keys never appear in an error message.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace ostrel::zelvaned {

class Keyring {
 public:
  // Parses the text of a keys file; name is used in error messages only.
  static error Parse(std::string_view text, std::string_view name, Keyring* out);
  static error Load(const std::string& path, Keyring* out);

  // The secret key of accessKey, or null when it is unknown.
  const std::string* Secret(std::string_view accessKey) const;
  size_t size() const { return keys_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace ostrel::zelvaned
