// The per-user configuration directory that holds the state databases.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace ostrel::cc {

// The configuration directory of app: home + "/." + app, created with its
// missing parents. Home is $HOME, else $HOMEDRIVE followed by $HOMEPATH;
// "$HOME not found" when all are empty.
error GetConfigDir(const std::string& app, std::string* dir);

// The concatenated values of the named environment variables (unset ones
// count as empty).
std::string getEnv(std::initializer_list<std::string_view> names);

// Creates dir and any missing parents with mode (before the umask); an
// existing directory is fine.
error mkdirAll(const std::string& dir, unsigned mode);

}  // namespace ostrel::cc
