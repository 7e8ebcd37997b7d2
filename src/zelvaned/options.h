// The command line of zelvaned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::zelvaned {

struct FaultOptions {
  uint64_t seed = 1;
  double reply5xx = 0;   // probability of a 503 reply instead of the answer
  double drop = 0;       // probability of closing the connection without a reply
  double badCrc = 0;     // probability of a wrong "crc32" in a mkblk or bput reply
  double bput701 = 0;    // probability of a 701 reply to a bput
  int delayMs = 0;       // delay before every request is served

  bool Any() const { return reply5xx > 0 || drop > 0 || badCrc > 0 || bput701 > 0 || delayMs > 0; }
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string dataDir;
  std::string keysFile;
  int64_t maxBody = int64_t(8) << 30;
  int threads = 32;
  int idleTimeoutSec = 15;
  int64_t ctxTtlSec = 86400;
  bool sync = true;
  bool debug = false;
  FaultOptions faults;
};

// Parses argv. Returns the empty text on success, otherwise what is wrong.
// *help is set for -h and --help.
std::string ParseOptions(const std::vector<std::string>& args, Options* out, bool* help);

std::string UsageText();

}  // namespace ostrel::zelvaned
