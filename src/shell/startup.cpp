/*
 * Registers the local and zelvane storage modules, and sets the user agent to "ostrel-" plus the
 * build version.
 */
#include "shell/startup.h"

#include <string>

#include "api/conf/conf.h"
#include "shell/version.h"
#include "stg/local/register.h"
#include "stg/zelvane/storage.h"

namespace ostrel::shell {

void RegisterStorages() {
  stg::local::Register();
  stg::zelvane::Register();
}

void SetUserAgent() { conf::SetUser(std::string("ostrel-") + kBuildVersion); }

}  // namespace ostrel::shell
