// Named options of a sub-command ("--name value" or "--name=value") and the scope file that
// resolve, plan and run share. Failures are reported here as bad usage (exit code 2).
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "commands.hpp"
#include "read_file.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/scope.hpp"

namespace cli {

using Options = std::map<std::string, std::string>;

// Every name in `required` must be given; those in `optional` may be; nothing else is taken.
inline std::expected<Options, int> parse_options(const std::string& command,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& required,
                                                 const std::vector<std::string>& optional = {}) {
  auto known = [&](const std::string& name) {
    for (const auto* list : {&required, &optional})
      for (const auto& n : *list)
        if (n == name) return true;
    return false;
  };
  Options given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (known(name)) {
      if (i + 1 >= args.size())
        return std::unexpected(usage_error(command + ": " + name + " needs a value"));
      value = args[++i];
    }
    if (!known(name))
      return std::unexpected(usage_error(command + ": unknown argument " + args[i]));
    given[name] = std::move(value);
  }
  for (const auto& name : required)
    if (!given.contains(name))
      return std::unexpected(usage_error(command + ": " + name + " is missing"));
  return given;
}

inline std::expected<desk::Scope, int> load_scope(const std::string& command,
                                                  const std::string& file) {
  const auto text = read_whole(file);
  if (!text) return std::unexpected(usage_error(command + ": cannot read " + file));
  auto scope = desk::decode_text<desk::Scope>(*text);
  if (!scope) return std::unexpected(usage_error(command + ": " + file + ": " + scope.error()));
  return std::move(*scope);
}

}  // namespace cli
