// Temporary files of puts that never finished. A put writes its data under a
// temporary name that carries the writer's process id, then renames it over
// the key; a process killed in between leaves the temporary file behind.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace ostrel::stg::local {

// The temporary name of a put by this process: ".ostrel-put.<pid>.<n>.tmp".
std::string TempName();

// The process id in a temporary name of a put; 0 when name is not one.
long TempNameOwner(const std::string& name);

// Removes the temporary files in dir (which ends in "/") whose process no
// longer exists. Files of live processes (this one, or another run writing
// into the same directory) stay. Returns how many it removed.
int RemoveLeftovers(const std::string& dir);

// Sweeps each directory once per process, on the first put into it, so the
// leftovers of a killed run go as soon as a later run writes beside them.
class LeftoverSweeper {
 public:
  void BeforePut(const std::string& dir);

 private:
  std::mutex mu_;
  std::set<std::string> swept_;
};

}  // namespace ostrel::stg::local
