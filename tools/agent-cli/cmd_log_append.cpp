// agent-cli log-append PATH --kind K --data JSON [--device NAME]: appends one entry to an action
// log (after checking the whole chain) and prints the entry as its log line.
#include <optional>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "print.hpp"
#include "vellora/agent/audit.hpp"

namespace {

// Gathers the arguments into optionals, then parses the data, opens the log and appends, each step
// returning at its first failure. Bad arguments and bad JSON are refused before the log is opened.
int log_append(const std::vector<std::string>& args) {
  std::optional<std::string> path, kind, data, device;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Points at the variable the option fills, or at nothing for other arguments. With "--kind
    // note" the next argument, "note", goes into kind and is skipped by the loop; a repeated
    // option replaces the earlier value.
    std::optional<std::string>* slot = arg == "--kind"     ? &kind
                                       : arg == "--data"   ? &data
                                       : arg == "--device" ? &device
                                                           : nullptr;
    if (slot) {
      if (i + 1 == args.size()) return cli::usage_error(arg + " needs a value");
      *slot = args[++i];
    } else if (!arg.starts_with("--") && !path) {
      // Only the first bare argument is the path; a second one is refused below.
      path = arg;
    } else {
      return cli::usage_error("log-append: unexpected argument " + arg);
    }
  }
  if (!path || !kind || !data) return cli::usage_error("log-append needs PATH, --kind and --data");
  // Parsing without exceptions gives a discarded value on bad text.
  auto value = nlohmann::json::parse(*data, nullptr, false);
  if (value.is_discarded()) return cli::usage_error("log-append: --data is not valid JSON");

  auto log = audit::open(*path, device.value_or("agent-cli"));
  if (!log) return cli::print_error(audit::describe_error(log.error()));
  auto entry = audit::append(*log, *kind, std::move(value));
  if (!entry) return cli::print_error(audit::describe_error(entry.error()));
  cli::print_json(audit::entry_json(*entry));
  return 0;
}

const cli::Register reg("log-append",
                        "agent-cli log-append PATH --kind K --data JSON [--device NAME]",
                        log_append);

}  // namespace
