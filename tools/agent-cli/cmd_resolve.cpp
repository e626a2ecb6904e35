// agent-cli resolve: where a call's path leads under a scope, or why it is refused.
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "print.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/scope.hpp"

namespace {

std::string utf8(const desk::fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

int resolve(const std::vector<std::string>& args) {
  std::map<std::string, std::optional<std::string>> given = {
      {"--scope", std::nullopt}, {"--path", std::nullopt}, {"--level", std::nullopt}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto slot = given.find(name);
    if (slot == given.end()) return cli::usage_error("resolve: unknown argument " + args[i]);
    if (!value) {
      if (i + 1 >= args.size()) return cli::usage_error("resolve: " + name + " needs a value");
      value = args[++i];
    }
    slot->second = std::move(value);
  }
  for (const auto& [name, value] : given)
    if (!value) return cli::usage_error("resolve: " + name + " is missing");

  const auto level = desk::decode<desk::Level>(desk::JsonValue{*given["--level"]});
  if (!level) return cli::usage_error("resolve: --level must be look, change or full");

  std::ifstream file(*given["--scope"], std::ios::binary);
  if (!file) return cli::usage_error("resolve: cannot read " + *given["--scope"]);
  std::ostringstream text;
  text << file.rdbuf();
  auto scope = desk::decode_text<desk::Scope>(text.str());
  if (!scope) return cli::usage_error("resolve: " + *given["--scope"] + ": " + scope.error());

  const auto target = desk::resolve_target(*scope, *given["--path"], *level);
  if (!target) return cli::print_error(target.error().text());
  cli::print_json(nlohmann::json{{"path", utf8(target->path)}, {"root", utf8(target->root)}});
  return 0;
}

const cli::Register reg("resolve",
                        "agent-cli resolve --scope SCOPE.json --path TEXT --level look|change|full",
                        resolve);

}  // namespace
