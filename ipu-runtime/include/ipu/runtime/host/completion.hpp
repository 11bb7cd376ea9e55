// Making sure the device program really finished: the final GS2
// acknowledgements after the last invocation, the completion test on the
// completion tile's supervisor and the check of the runtime-completion
// word, and the diagnostic wrapping of a failed generated call.
//
// The "runtime-completion" output binding's first slice names the
// completion tile and word. The program is complete when that tile's
// supervisor is in state 3 (its completion trap) and the word holds 1.
#pragma once

#include <cstdint>
#include <span>

#include "ipu/driver/device.hpp"
#include "ipu/driver/error.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// Offers the device program up to two further GS2 acknowledgements, until
// the completion tile shows its completion trap.
Result<void, DynError> finish_host_graph(const driver::Device& device, std::span<const package::Binding> outputs);

// Whether the tile's supervisor is in state 3; a timed-out read counts as
// not yet.
Result<bool, driver::DriverError> completion_reached(const driver::Device& device, std::uint32_t tile);

// Waits up to 1 s for the completion trap, then requires the completion
// word to hold 1.
Result<void, DynError> verify_runtime_completion(const driver::Device& device, const package::Application& application);

// "generated host call {}: {}; supervisor states: {}; device outputs: {}".
DynError generated_call_error(const driver::Device& device, const package::Application& application,
                              const package::HostCall& call, const driver::DriverError& error);

}  // namespace ipu::runtime
