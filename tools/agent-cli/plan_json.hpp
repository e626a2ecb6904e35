// The Plan as JSON for the harness: keys as the record names its fields (written in byte order),
// paths as text, `to` and `digest` null when absent, `kind` as its action-kind name.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "vellora/agent/plan.hpp"

namespace cli {

nlohmann::json plan_json(const desk::Plan& plan);

// The inverse of plan_json, for a plan handed in as a snapshot; the error names what is wrong.
std::expected<desk::Plan, std::string> plan_from_json(const nlohmann::json& value);

}  // namespace cli
