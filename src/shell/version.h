#pragma once

namespace ostrel::shell {

// The build version shown in the usage text and the user agent.
inline constexpr const char* kBuildVersion = "3.0.20150529";

}  // namespace ostrel::shell
