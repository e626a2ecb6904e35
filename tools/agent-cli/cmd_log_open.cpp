// agent-cli log-open PATH: opens and checks an action log and prints where its chain stands.

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "print.hpp"
#include "vellora/agent/audit.hpp"

namespace {

int log_open(const std::vector<std::string>& args) {
  if (args.size() != 1) return cli::usage_error("log-open takes one PATH");
  // The device name only goes into appended entries; opening does not look at it.
  auto log = audit::open(args[0], "");
  if (!log) return cli::print_error(audit::describe_error(log.error()));
  cli::print_json(nlohmann::json{{"next_seq", log->next_seq}, {"last_hash", log->last_hash}});
  return 0;
}

const cli::Register reg("log-open", "agent-cli log-open PATH", log_open);

}  // namespace
