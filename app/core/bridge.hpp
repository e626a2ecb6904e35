#pragma once

#include <QLatin1StringView>

namespace vellora {

// The page-facing command bridge: one global function taking a command name and an argument
// object, returning a promise of the command's answer.
inline constexpr QLatin1StringView page_bridge{"__VELLORA_INVOKE__"};

}  // namespace vellora
