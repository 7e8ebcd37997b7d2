// The command-line switch parser. Switches come before the other arguments and
// may be written with one or two dashes; a boolean switch alone means true,
// and "=value" sets it explicitly. Parsing stops at the first argument that is
// not a switch, and after "--". The switches a program knows are one table,
// so adding a switch is adding a row.
#pragma once

#include <string>
#include <vector>

#include "bytes/io.h"

namespace ostrel::shell {

// A boolean switch and where its value goes.
struct Switch {
  std::string name;  // without dashes
  std::string help;
  bool* value;
};

// Parses the switches at the front of args (the program name excluded) and
// puts the remaining arguments into *rest. An unknown switch, a bad value,
// bad syntax, or -h/-help writes a message and the switch list to err and
// returns false.
bool ParseSwitches(const std::string& program, const std::vector<Switch>& table, const std::vector<std::string>& args,
                   std::vector<std::string>* rest, io::Writer& err);

// The switch list: a header line and one line per switch with its help text.
std::string SwitchList(const std::string& program, const std::vector<Switch>& table);

}  // namespace ostrel::shell
