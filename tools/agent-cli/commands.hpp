// agent-cli sub-commands register themselves here; each lives in its own cmd_*.cpp file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli {

// Exit codes: 0 success, 1 an agent refusal or failure printed as {"error": TEXT}, 2 bad usage.
using Command = std::function<int(const std::vector<std::string>& args)>;

struct Entry {
  Command run;
  std::string usage;  // one line, shown on bad usage
};

std::map<std::string, Entry>& registry();

struct Register {
  Register(const std::string& name, std::string usage, Command run) {
    registry()[name] = Entry{std::move(run), std::move(usage)};
  }
};

// Prints the usage lines to standard error and returns 2.
int usage_error(const std::string& why);

}  // namespace cli
