// Process-wide set-up that the front end performs on the service client and
// the storage modules.
#pragma once

namespace ostrel::shell {

// Enters every storage module's creators into the scheme registry. main
// calls it once, before anything else runs.
void RegisterStorages();

// Puts "ostrel-" and the build version into the storage service client's
// user agent. Called once, after the task file has been checked and before
// the service opens; a failure is ignored.
void SetUserAgent();

}  // namespace ostrel::shell
