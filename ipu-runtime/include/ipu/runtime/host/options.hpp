// Options of the host run read from the environment: the acknowledgement
// jitter of the host-exchange session.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ipu/driver/jitter.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

struct HostRunOptions {
  std::uint64_t seed = 0;  // initial state of the jitter generator
  // Largest delay before a synchronisation write; no jitter when absent.
  std::optional<driver::Microseconds> max_delay;

  // IPU_HOST_WRITE_JITTER_MAX_US (unset: no jitter) and
  // IPU_HOST_WRITE_JITTER_SEED (unset: a seed from the process-wide random
  // source; not read without the maximum).
  static Result<HostRunOptions, DynError> from_environment(const EnvView& env = process_env());

  bool operator==(const HostRunOptions&) const = default;
};

// An unsigned 64-bit number from the environment: decimal, or hexadecimal
// after "0x"; one leading "+" accepted. Absent when unset.
Result<std::optional<std::uint64_t>, DynError> optional_environment_number(std::string_view name,
                                                                           const EnvView& env = process_env());

}  // namespace ipu::runtime
