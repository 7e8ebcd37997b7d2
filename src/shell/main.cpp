/*
 * Registers the storage modules, then passes the arguments after the program name to Run, with
 * writers on descriptors 1 and 2.
 */
#include <string>
#include <vector>

#include "shell/run.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  ostrel::shell::RegisterStorages();
  std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::shell::FdWriter out(1), err(2);
  return ostrel::shell::Run(args, out, err);
}
