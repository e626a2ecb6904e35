// One JSON value per line on standard output; text that is not valid UTF-8 (a path, say) is
// shown with replacement characters rather than aborting the tool.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace cli {

template <class Json>
void print_json(const Json& value) {
  std::puts(value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// {"error": TEXT} for an agent refusal or failure; returns the exit code 1.
inline int print_error(const std::string& text) {
  print_json(nlohmann::json{{"error", text}});
  return 1;
}

}  // namespace cli
