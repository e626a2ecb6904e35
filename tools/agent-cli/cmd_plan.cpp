// agent-cli plan: plans one call from a scope and a call file and prints the Plan as JSON.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "plan_json.hpp"
#include "print.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/plan.hpp"

namespace {

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int plan_command(const std::vector<std::string>& args) {
  std::string scope_file, call_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 < args.size() && args[i] == "--scope") {
      scope_file = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--call") {
      call_file = args[++i];
    } else {
      return cli::usage_error("plan: unexpected argument " + args[i]);
    }
  }
  if (scope_file.empty() || call_file.empty())
    return cli::usage_error("plan: --scope and --call are both needed");

  const auto scope_text = read_whole(scope_file);
  if (!scope_text) return cli::usage_error("plan: can't read " + scope_file);
  const auto call_text = read_whole(call_file);
  if (!call_text) return cli::usage_error("plan: can't read " + call_file);
  auto scope = desk::decode_text<desk::Scope>(*scope_text);
  if (!scope) return cli::usage_error("plan: " + scope_file + ": " + scope.error());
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
