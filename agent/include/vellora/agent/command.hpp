// The command runner: runs one command line in a granted folder, gathers what it prints into one
// bounded text, and ends everything the command started (also what left its process group, such
// as daemons) when its time runs out or when the caller no longer wants it.
//
// Thread-safety: run() blocks its calling thread (a worker of the blocking pool, never the
// window's) until the command has ended; several runs may go on at once on different threads.
// The stop flag is shared with the caller, who may set it from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vellora/agent/desk_error.hpp"

namespace command {

struct CommandOutput {
  std::optional<std::int32_t> code;  // absent when the runner ended the command
  std::string output;  // newest 30,000 bytes of stdout and stderr as they came, as UTF-8
  bool cut = false;    // some output was dropped
  bool timed_out = false;
  bool stopped = false;
  std::uint64_t ms = 0;  // from just before the start until the output was gathered
  bool operator==(const CommandOutput&) const = default;
};

// {"code": int or null, "cut", "ms", "output", "stopped", "timed_out"} (keys in byte order).
void to_json(nlohmann::json& json, const CommandOutput& out);

// Made clear by the caller for each call and set (from any thread) when the call is no longer
// wanted; the runner only reads it. An empty pointer is a flag that is never set.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// Runs `command` with /bin/sh -c in `folder` (already resolved inside the grants: the runner
// trusts it) with input from the null device and CI=1, NO_COLOR=1 and
// npm_config_cache=<scratch>/npm added to this program's environment. `limit` is in whole seconds
// (the caller settles it). Creates `scratch` when missing. A failing command is no error: its
// `code` says how it ended. Returns after the command ended and its output was drained (at most 2
// more seconds when processes it left behind keep its output open; those keep running). A command
// ended for its time or the stop flag leaves nothing behind, so its answer comes at once.
desk::DeskResult<CommandOutput> run(const std::filesystem::path& folder, std::string_view command,
                                    const std::filesystem::path& scratch, std::uint64_t limit,
                                    StopFlag stop);

// The same, with the working folder given as an open directory descriptor (O_PATH will do): the
// command starts in exactly that folder, whatever its path names by then, so a folder swapped for
// a link after the caller's checks can't move it elsewhere. `folder` is only the folder's name
// for anything shown. The caller keeps owning `folder_fd`; the command does not inherit it.
desk::DeskResult<CommandOutput> run(int folder_fd, const std::filesystem::path& folder,
                                    std::string_view command, const std::filesystem::path& scratch,
                                    std::uint64_t limit, StopFlag stop);

// Ends the process `pid` and every process of its group (all it started), ignoring failures.
void kill_tree(int pid);

}  // namespace command
