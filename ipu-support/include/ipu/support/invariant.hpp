// The one way a component stops the process: a broken internal invariant,
// reported on standard error before aborting. Everything a caller can get
// wrong is an error value instead.
#pragma once

#include <string_view>

namespace ipu {

[[noreturn]] void broken_invariant(std::string_view what) noexcept;

}  // namespace ipu
