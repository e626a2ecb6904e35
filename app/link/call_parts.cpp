#include "link/call_parts.hpp"

#include "link/call_messages.hpp"
#include "vellora/agent/files.hpp"
#include "vellora/agent/visible_text.hpp"

#include <algorithm>
#include <type_traits>

namespace vellora::link {

namespace {

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0U) != 0x80U) {
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

std::optional<desk::Level> lower(std::optional<desk::Level> a, std::optional<desk::Level> b) {
  if (!a || !b) return std::nullopt;
  return std::min(*a, *b);
}

nlohmann::json label(std::optional<desk::Level> level) {
  if (!level) return nullptr;
  return std::string(desk::level_display_name(*level));
}

}  // namespace

std::string verb_title(const desk::Call& call) {
  return desk::mark_invisible(std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, desk::Call::List>)
          return "Look in " + c.path;
        else if constexpr (std::is_same_v<T, desk::Call::Find>)
          return "Search " + c.path;
        else if constexpr (std::is_same_v<T, desk::Call::Read>)
          return "Read " + c.path;
        else if constexpr (std::is_same_v<T, desk::Call::Write>)
          return "Make " + c.path;
        else if constexpr (std::is_same_v<T, desk::Call::Edit>)
          return "Change " + c.path;
        else if constexpr (std::is_same_v<T, desk::Call::Folder>)
          return "Make the folder " + c.path;
        else if constexpr (std::is_same_v<T, desk::Call::Copy>)
          return "Copy " + c.from;
        else if constexpr (std::is_same_v<T, desk::Call::Move>)
          return "Move " + c.from;
        else if constexpr (std::is_same_v<T, desk::Call::Delete>)
          return "Delete " + c.path;
        else
          return "Run a command in " + c.folder;
      },
      call.value));
}

// Titles are read by people, in the company's log too: no control in a path or a command may
// reorder or hide part of them.
std::string step_title(const desk::Plan& plan) {
  if (plan.kind == desk::ActionKind::run)
    return desk::mark_invisible(plan.title + ": " + first_chars(plan.detail, command_title_chars));
  const std::filesystem::path& shown = plan.to ? *plan.to : plan.target;
  return desk::mark_invisible(plan.title + " (" + desk::path_text(shown) + ")");
}

bool rule_covers(const desk::Scope& scope, const desk::Always& rule, const desk::Plan& plan) {
  if (rule.kind != plan.kind) return false;
  const auto root = desk::canonicalize(rule.root);
  if (!root) return false;
  const auto found = scan::resolve(scope, *root);
  if (!found) return false;
  return found->root == plan.root && scan::is_inside(plan.folder, *root);
}

bool needs_question(const desk::Scope& scope, const desk::Plan& plan) {
  switch (plan.kind) {
    case desk::ActionKind::look:
      return false;
    case desk::ActionKind::run:
      return true;
    case desk::ActionKind::change:
    case desk::ActionKind::remove:
      break;
  }
  if (scope.skip && scope.limits.may_skip) return false;
  if (!plan.may_always) return true;
  return std::none_of(scope.always.begin(), scope.always.end(),
                      [&](const desk::Always& rule) { return rule_covers(scope, rule, plan); });
}

std::string_view unasked_word(const desk::Scope& scope, const desk::Plan& plan) {
  if (plan.kind == desk::ActionKind::look) return answer::looked;
  if (scope.skip && scope.limits.may_skip) return answer::skip;
  return answer::always;
}

desk::Always always_rule(const desk::Plan& plan) {
  desk::Always rule{plan.folder, plan.kind, std::nullopt};
  if (plan.kind == desk::ActionKind::run) rule.command = plan.detail;
  return rule;
}

bool has_rule(const std::vector<desk::Always>& rules, const desk::Always& rule) {
  return std::any_of(rules.begin(), rules.end(), [&](const desk::Always& held) {
    return held.root == rule.root && held.kind == rule.kind && held.command == rule.command;
  });
}

nlohmann::json places_object(const desk::Scope& scope, const std::string& device) {
  const desk::Limits& limits = scope.limits;
  nlohmann::json open = nlohmann::json::array();
  if (scope.whole && limits.whole && limits.level)
    open.push_back({{"folder", messages::whole_computer},
                    {"access", label(lower(scope.whole, limits.level))}});
  for (const desk::FolderGrant& grant : scope.grants)
    open.push_back({{"folder", desk::path_text(grant.root)},
                    {"access", label(lower(grant.level, limits.level))}});
  const bool whole = scope.whole && limits.whole;
  nlohmann::json usual = nlohmann::json::array();
  if (whole)
    for (const char* place : messages::usual_places) usual.push_back(place);
  return {
      {"open", std::move(open)},
      {"computer", device},
      {"system", messages::system_name},
      {"home", messages::home_folder},
      {"usual_places", std::move(usual)},
      {"shut", whole ? messages::shut_whole : messages::shut_listed},
      {"note", whole || !scope.grants.empty() ? "" : messages::nothing_open},
  };
}

nlohmann::json done_result(const std::string& title, std::string_view word, nlohmann::json result) {
  return {{"ok", true}, {"title", title}, {"answer", word}, {"result", std::move(result)}};
}

nlohmann::json failed_result(nlohmann::json title, std::string_view word,
                             const std::string& error) {
  return {{"ok", false}, {"title", std::move(title)}, {"answer", word}, {"error", error}};
}

nlohmann::json done_step(const std::string& title, const desk::Plan& plan, std::string_view word,
                         const nlohmann::json& result) {
  const auto member = [&](const char* key) -> nlohmann::json {
    if (result.is_object())
      if (const auto found = result.find(key); found != result.end()) return *found;
    return nullptr;
  };
  return {
      {"title", title},
      {"path", desk::path_text(plan.target)},
      {"to", plan.to ? nlohmann::json(desk::path_text(*plan.to)) : nlohmann::json(nullptr)},
      {"answer", word},
      {"sha256", member("sha256")},
      {"bytes", member("bytes")},
  };
}

nlohmann::json failed_step_data(const std::string& title, std::string_view word,
                                const std::string& error) {
  return {{"title", title}, {"answer", word}, {"error", error}};
}

nlohmann::json to_json_value(const desk::JsonValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, desk::JsonValue::Array>) {
          nlohmann::json out = nlohmann::json::array();
          for (const desk::JsonValue& item : v) out.push_back(to_json_value(item));
          return out;
        } else if constexpr (std::is_same_v<T, desk::JsonValue::Object>) {
          nlohmann::json out = nlohmann::json::object();
          // A repeated key keeps its first value, as member() reads it.
          for (const desk::JsonMember& m : v)
            if (!out.contains(m.key)) out[m.key] = to_json_value(m.value);
          return out;
        } else {
          return nlohmann::json(v);
        }
      },
      value.data);
}

nlohmann::json tool_value(const desk::JsonValue& call) {
  if (const desk::JsonValue* tool = call.member("tool")) return to_json_value(*tool);
  return nullptr;
}

bool is_places_call(const desk::JsonValue& call) {
  const desk::JsonValue* tool = call.member("tool");
  if (!tool) return false;
  const auto* text = std::get_if<std::string>(&tool->data);
  return text && *text == "places";
}

}  // namespace vellora::link
