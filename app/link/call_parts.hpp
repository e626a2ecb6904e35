// The parts of running one computer call that need neither the Desk nor the network: titles, the
// consent decision, the answer of the `places` call, the result objects and step entries.
// Thread-safety: pure functions of their arguments (the consent decision also reads the file
// system, so it runs on the blocking pool with the planning).
#pragma once

#include "vellora/agent/decode.hpp"
#include "vellora/agent/model.hpp"
#include "vellora/agent/plan.hpp"
#include "vellora/agent/scope.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vellora::link {

// The answer words of results and step entries.
namespace answer {
inline constexpr char looked[] = "looked";
inline constexpr char skip[] = "skip";
inline constexpr char always[] = "always";
inline constexpr char once[] = "once";
inline constexpr char refused[] = "refused";
inline constexpr char denied[] = "denied";
}  // namespace answer

// A command's title carries only this many characters of the command.
inline constexpr std::size_t command_title_chars = 160;

// The verb and the call's first path as written: "Look in ~/x", "Run a command in /srv".
std::string verb_title(const desk::Call& call);

// The title of a planned step: "Run: <command cut to 160 characters>" for commands, else
// "<title> (<to, else target>)".
std::string step_title(const desk::Plan& plan);

// Whether the remembered answer covers the planned change: same kind, its root resolves in the
// scope to the plan's grant root, and the plan's folder lies inside it.
bool rule_covers(const desk::Scope& scope, const desk::Always& rule, const desk::Plan& plan);

// Whether the person must be asked before the plan is carried out. Looks never ask, commands
// always ask; a change or delete goes ahead under the allowed run-without-asking switch or a
// covering remembered answer.
bool needs_question(const desk::Scope& scope, const desk::Plan& plan);

// The answer word of a plan that needs no question: "looked", "skip" or "always".
std::string_view unasked_word(const desk::Scope& scope, const desk::Plan& plan);

// The remembered answer that "always" for this plan gives.
desk::Always always_rule(const desk::Plan& plan);

// Whether an equal remembered answer is in the list already (root compared as paths, same kind,
// same command or both none).
bool has_rule(const std::vector<desk::Always>& rules, const desk::Always& rule);

// What is open, for the `places` call.
nlohmann::json places_object(const desk::Scope& scope, const std::string& device);

// {ok: true, title, answer, result} and {ok: false, title, answer, error}.
nlohmann::json done_result(const std::string& title, std::string_view word, nlohmann::json result);
nlohmann::json failed_result(nlohmann::json title, std::string_view word, const std::string& error);

// The step entries of the action log for a carried-out call and for one that was not.
nlohmann::json done_step(const std::string& title, const desk::Plan& plan, std::string_view word,
                         const nlohmann::json& result);
nlohmann::json failed_step_data(const std::string& title, std::string_view word,
                                const std::string& error);

// A parsed workspace value as a JSON value of the writer (the `tool` of a refused call).
nlohmann::json to_json_value(const desk::JsonValue& value);

// The call's `tool` member as received; null when absent or when the call is no object.
nlohmann::json tool_value(const desk::JsonValue& call);

// Whether the call's `tool` is the text "places".
bool is_places_call(const desk::JsonValue& call);

}  // namespace vellora::link
