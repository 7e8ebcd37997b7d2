// The parameters of a "local:" storage string.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"
#include "formutil/form.h"
#include "stg/local/storage.h"

namespace ostrel::stg::local {

struct ConfigEx {
  std::string Root;         // query key "base": the directory; "" is the working directory
  std::string SymlinkMode;  // query key "symlink": "", "keep", "skip" or "follow"

  static const formutil::Fields<ConfigEx>& FormFields();
};

// Decodes "local:<query>"; EINVAL, bare when the prefix is missing, wrapped
// when the query or its values do not decode.
error Parse(const std::string& cfg, ConfigEx* out);

// Parses cfg, looks the symlink mode up (case matters) and opens the storage.
error openEx(const std::string& cfg, std::unique_ptr<Storage>* out);

}  // namespace ostrel::stg::local
