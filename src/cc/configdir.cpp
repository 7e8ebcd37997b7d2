/*
 * Finds the per-user configuration directory and creates it. GetConfigDir takes the home from
 * HOME, or else from HOMEDRIVE joined with HOMEPATH, both read through getEnv. mkdirAll then
 * creates the missing parents recursively, from the outermost inward.
 */
#include "cc/configdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace ostrel::cc {

std::string getEnv(std::initializer_list<std::string_view> names) {
  std::string v;
  for (auto name : names) {
    // Unset variables are skipped, so HOMEDRIVE "/D" with HOMEPATH unset gives "/D".
    if (const char* s = std::getenv(std::string(name).c_str())) v += s;
  }
  return v;
}

error mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", dir, ENOTDIR);
  }
  // Parents first, from the outermost missing one inward.
  auto end = dir.find_last_not_of('/');
  if (end != std::string::npos) {
    auto slash = dir.rfind('/', end);
    // slash > 0 stops at the root: "/a" has no parent left to create.
    if (slash != std::string::npos && slash > 0) {
      std::string parent = dir.substr(0, slash);
      if (error err = mkdirAll(parent, mode)) return err;
    }
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // A concurrent creator, or a path such as "a/." that names an existing dir.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", dir, e);
  }
  return {};
}

error GetConfigDir(const std::string& app, std::string* dir) {
  std::string home = getEnv({"HOME"});
  if (home.empty()) home = getEnv({"HOMEDRIVE", "HOMEPATH"});
  if (home.empty()) {
    // Static, so every failure returns the same error object.
    static const error errNoHome = errors::New("$HOME not found");
    return errNoHome;
  }
  *dir = home + "/." + app;
  return mkdirAll(*dir, 0777);
}

}  // namespace ostrel::cc
