// agent-cli run: carries out one call from a scope and a call file, against the plan made now or
// the one handed in as the snapshot the person would have seen, and prints the result as JSON.
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "plan_json.hpp"
#include "print.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/execute.hpp"
#include "vellora/agent/plan.hpp"

namespace {

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run_command(const std::vector<std::string>& args) {
  std::string scope_file, call_file, snapshot_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 < args.size() && args[i] == "--scope") {
      scope_file = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--call") {
      call_file = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--snapshot") {
      snapshot_file = args[++i];
    } else {
      return cli::usage_error("run: unexpected argument " + args[i]);
    }
  }
  if (scope_file.empty() || call_file.empty())
    return cli::usage_error("run: --scope and --call are both needed");

  const auto scope_text = read_whole(scope_file);
  if (!scope_text) return cli::usage_error("run: can't read " + scope_file);
  const auto call_text = read_whole(call_file);
  if (!call_text) return cli::usage_error("run: can't read " + call_file);
  auto scope = desk::decode_text<desk::Scope>(*scope_text);
  if (!scope) return cli::print_error(scope.error());
  auto call = desk::decode_text<desk::Call>(*call_text);
  if (!call) return cli::print_error(call.error());

  desk::Plan snapshot;
  if (snapshot_file.empty()) {
    auto plan = desk::plan_call(*scope, *call);
    if (!plan) return cli::print_error(plan.error().text());
    snapshot = std::move(*plan);
  } else {
    const auto snapshot_text = read_whole(snapshot_file);
    if (!snapshot_text) return cli::usage_error("run: can't read " + snapshot_file);
    const auto value = nlohmann::json::parse(*snapshot_text, nullptr, false);
    if (value.is_discarded()) return cli::print_error("the snapshot is not JSON");
    auto plan = cli::plan_from_json(value);
    if (!plan) return cli::print_error(plan.error());
    snapshot = std::move(*plan);
  }

  auto result = desk::run_call(*scope, *call, snapshot, std::make_shared<std::atomic<bool>>(false));
  if (!result) return cli::print_error(result.error().text());
  cli::print_json(nlohmann::json{{"result", std::move(*result)}});
  return 0;
}

}  // namespace

static cli::Register reg("run",
                         "agent-cli run --scope SCOPE.json --call CALL.json [--snapshot PLAN.json]",
                         run_command);
