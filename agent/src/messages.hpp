// Refusal sentences that more than one part of the agent gives; each is written here only.
#pragma once

#include <string_view>

namespace desk::messages {

inline constexpr std::string_view secret_file =
    "That looks like a file of passwords or keys. It is never opened or changed, and never leaves "
    "this computer.";

}  // namespace desk::messages
