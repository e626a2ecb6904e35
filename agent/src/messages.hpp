// Refusal sentences that more than one part of the agent gives; each is written here only.
#pragma once

#include <string_view>

namespace desk::messages {

inline constexpr std::string_view secret_file =
    "That looks like a file of passwords or keys. It is never opened or changed, and never leaves "
    "this computer.";

// Changes on a kernel that can't open paths confined below a folder (Linux before 5.6).
inline constexpr std::string_view old_kernel =
    "This computer's Linux is too old to make changes safely (it needs version 5.6 or later), so "
    "nothing was changed.";

}  // namespace desk::messages
