// agent-cli resolve: where a call's path leads under a scope, or why it is refused.
#include <string>
#include <vector>

#include "commands.hpp"
#include "options.hpp"
#include "print.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/scope.hpp"

namespace {

// Decodes the level, loads the scope and asks the resolver for the target, whose path and root are
// printed as UTF-8 text. The level is checked first, so a wrong word is reported before the scope
// file is read.
std::string utf8(const desk::fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

int resolve(const std::vector<std::string>& args) {
  const auto given = cli::parse_options("resolve", args, {"--scope", "--path", "--level"});
  if (!given) return given.error();
  // The option's text is wrapped as a JSON value so that the decoder for levels can judge it.
  const auto level = desk::decode<desk::Level>(desk::JsonValue{given->at("--level")});
  if (!level) return cli::usage_error("resolve: --level must be look, change or full");
  const auto scope = cli::load_scope("resolve", given->at("--scope"));
  if (!scope) return scope.error();

  const auto target = desk::resolve_target(*scope, given->at("--path"), *level);
  if (!target) return cli::print_error(target.error().text());
  cli::print_json(nlohmann::json{{"path", utf8(target->path)}, {"root", utf8(target->root)}});
  return 0;
}

const cli::Register reg("resolve",
                        "agent-cli resolve --scope SCOPE.json --path TEXT --level look|change|full",
                        resolve);

}  // namespace
