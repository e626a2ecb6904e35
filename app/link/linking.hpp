// Linking this computer to a workspace, unlinking it, and the call loop that fetches the
// workspace's calls while it is linked.
#pragma once

#include "bridge/registry.hpp"
#include "link/link_app.hpp"

#include <QCoro/QCoroTask>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vellora::link {

// The outcome of a linking step that runs as a task: nothing, or the text for the page. (A plain
// std::expected can't be a task's result with g++ 12.)
struct Done {
  std::optional<QString> error;
  bool ok() const { return !error; }
};

// `desk_link`: a fresh device key becomes the pending link at `base` (the calling window's API
// base, or why there is none); the page gets {name, os, version, key_hash}, never the key.
std::expected<nlohmann::json, QString> desk_link(const LinkApp& app,
                                                 const std::expected<std::string, QString>& base,
                                                 const std::string& version);

// `desk_linked`: proves the pending key at the workspace, stores the link with nothing open,
// replaces (and tells the old workspace about) an earlier link, and starts the call loop.
QCoro::Task<Done> desk_linked(std::shared_ptr<const LinkApp> app,
                              std::expected<std::string, QString> base);

// `desk_unlink`: tells the workspace, then drops the link.
QCoro::Task<Done> desk_unlink(std::shared_ptr<const LinkApp> app);

// Stops the call loop and empties the saved record (link, rules, chosen), the switch and the
// limits; ends a waiting question; saves computer.json and logs `computer_unlinked`.
QCoro::Task<Done> drop_link(std::shared_ptr<const LinkApp> app);

// Starts a new call loop, which makes any older one end at its next turn.
void start_call_loop(std::shared_ptr<const LinkApp> app);

// The loop itself; it ends when its number is no longer the Station's generation, the Desk holds
// no link or is broken, the client can't be made, or the workspace refuses the key.
QCoro::Task<> call_loop(std::shared_ptr<const LinkApp> app, std::uint64_t number);

// The back-off after `delay` failed turns in a row: twice as long, at most a minute.
std::chrono::seconds next_delay(std::chrono::seconds delay);

// Registers `desk_link`, `desk_linked` and `desk_unlink`. `base_of` is the calling window's API
// base; `close_access_window` closes the computer access window when it is open (may be empty).
void register_link_commands(
    bridge::Registry& registry, std::shared_ptr<const LinkApp> app,
    std::function<std::expected<std::string, QString>(const bridge::Call&)> base_of,
    std::string version, std::function<void()> close_access_window);

}  // namespace vellora::link
