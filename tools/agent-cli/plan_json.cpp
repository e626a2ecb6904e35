/*
 * Turns a plan into a JSON object and rebuilds one from such an object. Reading is the stricter
 * direction: fields are fetched through two small helpers that return an error text instead of
 * throwing, and the plan is filled in only once those checks have passed. The kind is matched
 * last, by name. Keys the reader does not look up are ignored.
 */
#include "plan_json.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "vellora/agent/files.hpp"

namespace cli {

namespace {

// The kinds plan_from_json can recognise. One left out here would still be written by plan_json
// but refused when read back.
constexpr std::array kinds = {desk::ActionKind::look, desk::ActionKind::change,
                              desk::ActionKind::remove, desk::ActionKind::run};

std::expected<std::string, std::string> text_field(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected(std::string("`") + key + "` must be a string");
  return it->get<std::string>();
}

// The outer layer carries a type error, the inner one absence: a missing key and null both give an
// empty optional, while a number is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& value,
                                                                     const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected(std::string("`") + key + "` must be a string or null");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

nlohmann::json plan_json(const desk::Plan& plan) {
  nlohmann::json out = nlohmann::json::object();
  out["title"] = plan.title;
  out["target"] = desk::path_text(plan.target);
  out["detail"] = plan.detail;
  out["root"] = desk::path_text(plan.root);
  out["folder"] = desk::path_text(plan.folder);
  out["to"] = plan.to ? nlohmann::json(desk::path_text(*plan.to)) : nlohmann::json(nullptr);
  out["digest"] = plan.digest ? nlohmann::json(*plan.digest) : nlohmann::json(nullptr);
  out["may_always"] = plan.may_always;
  out["kind"] = std::string(desk::action_kind_name(plan.kind));
  return out;
}

std::expected<desk::Plan, std::string> plan_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a plan must be a JSON object"));
  desk::Plan plan;
  auto title = text_field(value, "title");
  auto target = text_field(value, "target");
  auto detail = text_field(value, "detail");
  auto root = text_field(value, "root");
  auto folder = text_field(value, "folder");
  auto kind = text_field(value, "kind");
  auto to = optional_text(value, "to");
  auto digest = optional_text(value, "digest");
  // Errors follow this list, not the order of the input: with `root` and `kind` both missing,
  // `root` is reported. These checks must stay ahead of the dereferences below, which are
  // undefined on an expected holding an error.
  for (const auto* field : {&title, &target, &detail, &root, &folder, &kind})
    if (!*field) return std::unexpected(field->error());
  if (!to) return std::unexpected(to.error());
  if (!digest) return std::unexpected(digest.error());
  // Required, with no default: 1 or "true" is refused as well.
  const auto may_always = value.find("may_always");
  if (may_always == value.end() || !may_always->is_boolean())
    return std::unexpected(std::string("`may_always` must be true or false"));

  plan.title = *title;
  plan.target = *target;
  plan.detail = *detail;
  plan.root = *root;
  plan.folder = *folder;
  // The first star opens the expected, the second the optional inside it.
  if (*to) plan.to = std::filesystem::path(**to);
  plan.digest = *digest;
  plan.may_always = may_always->get<bool>();
  bool known = false;
  for (auto k : kinds)
    if (desk::action_kind_name(k) == *kind) {
      plan.kind = k;
      known = true;
    }
  if (!known) return std::unexpected("unknown kind `" + *kind + "`");
  return plan;
}

}  // namespace cli
