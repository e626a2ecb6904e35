#pragma once
// The built-in workspace hosts and the address of the program's own pages.

#include <QLatin1StringView>
#include <array>

namespace vellora::hosts {

// The maker's hosts come from the build (CMake cache settings of the same names).
inline constexpr QLatin1StringView live{VELLORA_HOST_LIVE};
// The live workspace's earlier address; sign-in returns still arrive there.
inline constexpr QLatin1StringView solutions{VELLORA_HOST_SOLUTIONS};
inline constexpr QLatin1StringView demo{VELLORA_HOST_DEMO};

// Live, solutions, demo: the order the page script and the capability table use.
inline constexpr std::array<QLatin1StringView, 3> builtin{live, solutions, demo};

// The program's own pages are served under vellora://app/ by the web view's scheme handler.
inline constexpr QLatin1StringView local_scheme{"vellora"};
inline constexpr QLatin1StringView local_host{"app"};

}  // namespace vellora::hosts
