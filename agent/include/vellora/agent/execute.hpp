// The executor: carries out one computer call after it was planned and, where needed, agreed to.
// Thread-safety: run_call blocks its thread until the call is done; calls share no state, so
// several may run at once on different threads.
#pragma once

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "vellora/agent/desk_error.hpp"
#include "vellora/agent/model.hpp"
#include "vellora/agent/plan.hpp"
#include "vellora/agent/scope.hpp"

namespace desk {

// Plans the call again on the same scope, refuses when the new plan differs in anything from
// `snapshot` (the plan the person saw), and otherwise carries the call out on the new plan's
// target (and destination). Gives the call's result object, or the first refusal.
// `stop` is the caller's flag, set from any thread when the call is no longer wanted; the executor
// only reads it (a search then ends early, a command is ended, a read of an Office document still
// being checked is refused). An empty pointer is never set.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;
DeskResult<nlohmann::json> run_call(const Scope& scope, const Call& call, const Plan& snapshot,
                                    const StopFlag& stop);

}  // namespace desk
