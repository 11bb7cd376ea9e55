// Special float values shared by the runtime tests of encoders, decoders and checks.
#pragma once

#include <limits>

namespace ipu::runtime::testing {

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace ipu::runtime::testing
