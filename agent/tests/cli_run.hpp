// Runs the real agent-cli executable with shell-quoted arguments; standard error is dropped.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace testing_support {

struct Ran {
  int code = -1;
  std::string out;
};

inline Ran agent_cli(const std::string& args) {
  Ran ran;
  const std::string line = std::string(AGENT_CLI_PATH) + " " + args + " 2>/dev/null";
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    ran.out.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace testing_support
