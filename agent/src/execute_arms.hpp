// The executor's arms, one per kind of call. Each runs after the freshness check on the new plan
// and gives the call's result object or a refusal. Internal to the executor (and its tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "beneath.hpp"
#include "vellora/agent/desk_error.hpp"
#include "vellora/agent/execute.hpp"
#include "vellora/agent/model.hpp"
#include "vellora/agent/plan.hpp"
#include "vellora/agent/scope.hpp"

namespace desk::arms {

using Json = nlohmann::json;

inline constexpr const char* changed_since_asked =
    "That changed after you were asked, so nothing was done. Try it again.";

// The granted folder `root` (canonical) held open for the call, or the refusal.
DeskResult<beneath::Root> open_root(const fs::path& root);

// Whether the new plan agrees with the one the person saw in every field the check compares.
bool same_plan(const Plan& fresh, const Plan& snapshot);

DeskResult<Json> list(const Scope& scope, const Call::List& call, const Plan& plan);
// What tests put into a find's walk.
struct FindSeams {
  // Called before each entry is looked at, once the walk has decided to look at it (on the
  // thread that reads the folder).
  std::function<void()> before_entry;
};

// Find with `workers` threads reading folders and files beside the calling thread, which takes
// their results in walk order (0: the calling thread does everything). The answer is the same
// for any number.
DeskResult<Json> find(const Scope& scope, const Call::Find& call, const Plan& plan,
                      const StopFlag& stop, unsigned workers, const FindSeams& seams = {});
// The workers a find gets: one for each processor, at most 8.
unsigned find_threads();
DeskResult<Json> read(const Call::Read& call, const Plan& plan, const StopFlag& stop);

// `snapshot` is the plan the person saw: a replacement goes ahead only while the file still has
// the digest shown there.
DeskResult<Json> write(const Scope& scope, const Call& call, const Plan& plan,
                       const Plan& snapshot);
DeskResult<Json> edit(const Scope& scope, const Call& call, const Plan& plan, const Plan& snapshot);
DeskResult<Json> folder(const Plan& plan);
DeskResult<Json> copy(const Scope& scope, const Plan& plan);
DeskResult<Json> move(const Plan& plan);
DeskResult<Json> remove(const Plan& plan);
DeskResult<Json> run(const Scope& scope, const Call::Run& call, const Plan& plan,
                     const StopFlag& stop);

// The runner's time limit for a call's `seconds`: 0 gives 120, anything else at most 900.
std::uint64_t run_limit(std::uint64_t seconds);

}  // namespace desk::arms
