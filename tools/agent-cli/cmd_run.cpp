// agent-cli run: carries out one call from a scope and a call file, against the plan made now or
// the one handed in as the snapshot the person would have seen, and prints the result as JSON.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "options.hpp"
#include "plan_json.hpp"
#include "print.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/execute.hpp"
#include "vellora/agent/plan.hpp"

namespace {

// Loads the scope and the call, settles on a snapshot plan, and passes all three to the executor.
// The snapshot is either planned on the spot or read back from a file, and both branches fill the
// same variable, so the run itself doesn't depend on where it came from.
int run_command(const std::vector<std::string>& args) {
  const auto given = cli::parse_options("run", args, {"--scope", "--call"}, {"--snapshot"});
  if (!given) return given.error();
  const auto scope = cli::load_scope("run", given->at("--scope"));
  if (!scope) return scope.error();
  const auto call_text = cli::read_whole(given->at("--call"));
  if (!call_text) return cli::usage_error("run: cannot read " + given->at("--call"));
  auto call = desk::decode_text<desk::Call>(*call_text);
  if (!call) return cli::print_error(call.error());

  desk::Plan snapshot;
  // The snapshot is optional, so it is looked up with find; at() is kept for the two required
  // options.
  const auto snapshot_file = given->find("--snapshot");
  if (snapshot_file == given->end()) {
    auto plan = desk::plan_call(*scope, *call);
    if (!plan) return cli::print_error(plan.error().text());
    snapshot = std::move(*plan);
  } else {
    const auto snapshot_text = cli::read_whole(snapshot_file->second);
    if (!snapshot_text) return cli::usage_error("run: cannot read " + snapshot_file->second);
    // Bad text gives a discarded value instead of an exception. Valid JSON must still convert to a
    // plan, and either failure ends the command before anything is run.
    const auto value = nlohmann::json::parse(*snapshot_text, nullptr, false);
    if (value.is_discarded()) return cli::print_error("the snapshot is not JSON");
    auto plan = cli::plan_from_json(value);
    if (!plan) return cli::print_error(plan.error());
    snapshot = std::move(*plan);
  }

  // The flag starts false and nothing here keeps a handle to it, so this command never asks for a
  // stop.
  auto result = desk::run_call(*scope, *call, snapshot, std::make_shared<std::atomic<bool>>(false));
  if (!result) return cli::print_error(result.error().text());
  cli::print_json(nlohmann::json{{"result", std::move(*result)}});
  return 0;
}

}  // namespace

static cli::Register reg("run",
                         "agent-cli run --scope SCOPE.json --call CALL.json [--snapshot PLAN.json]",
                         run_command);
