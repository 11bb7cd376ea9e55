// vantor: compiles the SigLIP vision encoder of a model folder into a static
// IPU application, writes the requested files, and unless told to stop
// there runs it and checks its outputs against the reference archive. It
// takes no arguments: every setting is an environment variable (README).
//
// This file only wires the process: logging first, then the run, whose
// error becomes one line on standard error and a non-zero exit status.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <new>

#include "ipu/runtime/tool/run.hpp"
#include "ipu/support/log.hpp"

namespace {

// The line a failed run leaves on standard error: the error's variant and
// text, as its debug form renders them.
int fail(std::string_view what) {
  fmt::print(stderr, "vantor: error: {}\n", what);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main() {
  try {
    ipu::log::init_tracing();
    const auto done = ipu::runtime::tool::run_tool();
    std::fflush(stdout);
    if (!done) return fail(done.error().debug());
    return 0;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
