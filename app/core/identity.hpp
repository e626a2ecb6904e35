#pragma once

#include <QLatin1StringView>

namespace vellora {

// The product's name as people see it; window titles and update texts are composed from it.
inline constexpr QLatin1StringView product_name{"VELLORA"};

}  // namespace vellora
