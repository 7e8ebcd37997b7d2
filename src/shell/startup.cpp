#include "shell/startup.h"

namespace ostrel::shell {

void RegisterStorages() {}

void SetUserAgent() {}

}  // namespace ostrel::shell
