// Running one computer call that the long poll delivered: the scope, the `places` answer,
// decoding, planning on the blocking pool, the consent question with its still-wanted checks,
// carrying the call out on the blocking pool, the step entry and the result post.
#pragma once

#include "link/desk.hpp"
#include "link/link_app.hpp"
#include "vellora/agent/decode.hpp"
#include "vellora/agent/execute.hpp"

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>
#include <string>

namespace vellora::link {

// The Scope of one call or one set-up command, copied out of the Desk: the saved grants, the
// `never` folders followed by the program's data and configuration folders as blocked, the
// remembered answers, the Desk's own run-without-asking switch and the company's limits.
std::expected<desk::Scope, QString> desk_scope(const LinkApp& app);

// Planning and the consent decision, on the blocking pool.
struct PlanOutcome {
  bool failed = false;  // the work itself failed
  desk::Scope scope;    // handed back
  desk::DeskResult<desk::Plan> plan = std::unexpected(desk::DeskError{});
  bool ask = false;
};
PlanOutcome run_call_plan(desk::Scope scope, const desk::Call& call);

// Carrying the call out, on the blocking pool.
struct ExecuteOutcome {
  bool failed = false;  // the work itself failed
  desk::DeskResult<nlohmann::json> value = nlohmann::json();
};
ExecuteOutcome run_call_execute(const desk::Scope& scope, const desk::Call& call,
                                const desk::Plan& plan, const desk::StopFlag& stop);

// Whether the workspace still wants the call at `address`: false only for a 401 or an answer
// whose `wanted` is false.
QCoro::Task<bool> still_wanted(Client client, desk::Link link, QString address);

// Adds the rule to the saved remembered answers unless an equal one is there.
std::expected<void, QString> remember_always(desk::LockedDesk& desk, desk::Always rule);

// The call's address at the workspace: the base, "/api/computer/calls/" and the id as one path
// segment, every byte but the unreserved ones percent-encoded (and the dots of an id that is only
// dots, which would otherwise climb the path), so the workspace reads back exactly the id it sent.
// None for an empty id, which names no call.
std::optional<QString> call_address(const std::string& base, const std::string& id);

// Carries one call through to its posted result (or gives the post up after five attempts).
QCoro::Task<> run_call(std::shared_ptr<const LinkApp> app, Client client, desk::Link link,
                       std::string id, desk::JsonValue call);

// The result object to `address`: at most five attempts, after 0, 2, 5, 15 and 30 seconds; a 2xx
// or 4xx answer ends them.
QCoro::Task<> post_result(std::shared_ptr<const LinkApp> app, Client client, desk::Link link,
                          QString address, nlohmann::json result);

}  // namespace vellora::link
