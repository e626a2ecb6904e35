// agent-cli: runs one agent operation from JSON files (a harness for tests, scripts, benchmarks).
#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"

namespace cli {

std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

int usage_error(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "agent-cli: %s\n", why.c_str());
  for (const auto& [name, entry] : registry())
    std::fprintf(stderr, "usage: %s\n", entry.usage.c_str());
  return 2;
}

}  // namespace cli

int main(int argc, char** argv) {
  if (argc < 2) return cli::usage_error("no command given");
  const auto found = cli::registry().find(argv[1]);
  if (found == cli::registry().end())
    return cli::usage_error(std::string("unknown command ") + argv[1]);
  return found->second.run(std::vector<std::string>(argv + 2, argv + argc));
}
