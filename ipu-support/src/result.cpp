/*
 * Routes a failed access to a Result into the broken-invariant handler.
 */
#include "ipu/support/result.hpp"

#include "ipu/support/invariant.hpp"

namespace ipu {

void result_access_failure(const char* what) noexcept { broken_invariant(what); }

}  // namespace ipu
