// agent-cli plan: plans one call from a scope and a call file and prints the Plan as JSON.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "options.hpp"
#include "plan_json.hpp"
#include "print.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/plan.hpp"

namespace {

// Reads the options, the scope and the call in turn, and hands the last two to the planner; the
// plan is only printed. Unreadable files count as bad usage, while a call that doesn't decode or a
// refused plan is printed as an error.
int plan_command(const std::vector<std::string>& args) {
  const auto given = cli::parse_options("plan", args, {"--scope", "--call"});
  // The error here is already an exit code, so it is returned as it is.
  if (!given) return given.error();
  const auto scope = cli::load_scope("plan", given->at("--scope"));
  if (!scope) return scope.error();
  const auto call_text = cli::read_whole(given->at("--call"));
  if (!call_text) return cli::usage_error("plan: cannot read " + given->at("--call"));
  auto call = desk::decode_text<desk::Call>(*call_text);
  if (!call) return cli::print_error(call.error());

  auto plan = desk::plan_call(*scope, *call);
  if (!plan) return cli::print_error(plan.error().text());
  cli::print_json(cli::plan_json(*plan));
  return 0;
}

}  // namespace

static cli::Register reg("plan", "agent-cli plan --scope SCOPE.json --call CALL.json",
                         plan_command);
