// The front end: one sync run from the command line to the exit status.
#pragma once

#include <string>
#include <vector>

#include "bytes/io.h"

namespace ostrel::shell {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitBadTask = 1;   // no task file, or a bad one, or it cannot open
inline constexpr int kExitBadSwitch = 2;  // switch error or help
inline constexpr int kExitLeftover = 3;  // keys left unsynced, or the startup scan failed
inline constexpr int kExitNoConfigDir = -1;

// Runs the command with args (the program name excluded): usage and the
// completion line go to out, switch messages to err, log lines to the
// process logger. Storages must be registered before.
int Run(const std::vector<std::string>& args, io::Writer& out, io::Writer& err);

// The usage text.
std::string Usage();

// A Writer on a file descriptor.
class FdWriter : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  io::Result Write(std::span<const char> buf) override;

 private:
  int fd_;
};

}  // namespace ostrel::shell
