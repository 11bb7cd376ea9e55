#include "ipu/support/result.hpp"

#include <cstdio>

namespace ipu {

void result_access_failure(const char* what) noexcept {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

}  // namespace ipu
