/*
 * Reports a broken invariant on standard error, flushes it and aborts the process.
 */
#include "ipu/support/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace ipu {

void broken_invariant(std::string_view what) noexcept {
  std::fprintf(stderr, "vantor: broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ipu
