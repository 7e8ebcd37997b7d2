/*
 * Parses leading boolean switches against a table. Each dash argument is split into a name and an
 * optional "=value", looked up by exact name, and written to its bool, so the last occurrence
 * wins. Errors and help go through fail, which writes an optional message and then SwitchList's
 * aligned listing to err.
 */
#include "shell/switches.h"

#include <algorithm>

namespace ostrel::shell {

namespace {

// Accepts only these twelve spellings; anything else returns false and leaves *v unchanged.
bool parseBool(const std::string& s, bool* v) {
  static const char* trues[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* falses[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : trues)
    if (s == t) return *v = true, true;
  for (auto f : falses)
    if (s == f) return *v = false, true;
  return false;
}

void fail(const std::string& program, const std::vector<Switch>& table, const std::string& message, io::Writer& err) {
  std::string text = message.empty() ? "" : message + "\n";
  text += SwitchList(program, table);
  err.Write(text);
}

}  // namespace

std::string SwitchList(const std::string& program, const std::vector<Switch>& table) {
  size_t width = 0;
  for (auto& s : table) width = std::max(width, s.name.size());
  std::string text = "Switches of " + program + ":\n";
  // Help text starts three spaces past the longest name: with "check-exist" (11) and "watch" (5),
  // they get 3 and 9 spaces.
  for (auto& s : table) text += "  --" + s.name + std::string(width - s.name.size() + 3, ' ') + s.help + "\n";
  return text;
}

bool ParseSwitches(const std::string& program, const std::vector<Switch>& table, const std::vector<std::string>& args,
                   std::vector<std::string>* rest, io::Writer& err) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a switch ("-" alone neither)
    // Only one or two dashes are stripped; a third stays in name and is rejected as bad syntax
    // below.
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      i++;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fail(program, table, "bad switch syntax: " + arg, err);
      return false;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto sw = std::find_if(table.begin(), table.end(), [&](const Switch& s) { return s.name == name; });
    if (sw == table.end()) {
      // -h and -help fail with no message line unless the table itself has such a switch.
      fail(program, table, name == "h" || name == "help" ? "" : "unknown switch: -" + name, err);
      return false;
    }
    bool v = true;
    if (hasValue && !parseBool(value, &v)) {
      fail(program, table, "invalid value \"" + value + "\" for switch -" + name + ": not a boolean", err);
      return false;
    }
    *sw->value = v;
  }
  // After "--" i already points past it, so it never reaches rest.
  rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

}  // namespace ostrel::shell
