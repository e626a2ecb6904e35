#pragma once

#include <QLatin1StringView>

namespace vellora {

// The page-facing command bridge: the global object of this name, whose `invoke(command, args)`
// returns a promise of the command's answer (rejected with its error text).
inline constexpr QLatin1StringView page_bridge{"vellora"};

}  // namespace vellora
