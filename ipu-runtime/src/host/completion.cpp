// The final acknowledgements, the completion test and check, and the
// diagnostics attached to a failed generated call.
#include "ipu/runtime/host/completion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "ipu/driver/diagnostics.hpp"

namespace ipu::runtime {

namespace {

// Each wait lasts this long, whether it is one acknowledgement round in finish_host_graph or the
// whole of verify_runtime_completion.
constexpr std::chrono::seconds kCompletionTimeout{1};
constexpr std::chrono::microseconds kPollInterval{100};
// The number of acknowledgement rounds finish_host_graph sends before it stops waiting for the
// trap.
constexpr std::uint32_t kFinalAcknowledgements = 2;
// The tile context state read as having reached the completion trap.
constexpr std::uint32_t kTrapped = 3;

// The first output named "runtime-completion" that has at least one slice. The tile and word
// address in its first slice are where completion is checked.
const package::BindingSlice* completion_slice(std::span<const package::Binding> outputs) {
  const auto found = std::find_if(outputs.begin(), outputs.end(), [](const package::Binding& b) {
    return b.name == "runtime-completion" && !b.slices.empty();
  });
  return found == outputs.end() ? nullptr : &found->slices.front();
}

DynError no_completion_binding() { return DynError::message("application has no runtime completion binding"); }

// Ok(value) or Err(debug rendering of the error).
std::string render_read(const Result<std::uint32_t, driver::DriverError>& read) {
  return read ? fmt::format("Ok({})", *read) : fmt::format("Err({})", read.error().debug());
}

}  // namespace

// Reads context 0 of the tile. A read that times out counts as not yet trapped, so callers go on
// polling, and any other driver error is passed up.
Result<bool, driver::DriverError> completion_reached(const driver::Device& device, std::uint32_t tile) {
  const Result<std::uint32_t, driver::DriverError> state = device.tile_context_state(tile, 0);
  if (state) return *state == kTrapped;
  if (state.error().kind() == driver::DriverErrorKind::Timeout) return false;
  return unexpected(state.error());
}

Result<void, DynError> finish_host_graph(const driver::Device& device, std::span<const package::Binding> outputs) {
  const package::BindingSlice* slice = completion_slice(outputs);
  if (slice == nullptr) return unexpected(no_completion_binding());
  const std::uint32_t tile = slice->tile;
  driver::Clock& clock = device.clock();
  // Each round stops at once if the tile has trapped. Otherwise it writes mark 1 to GS2, then
  // polls until the tile traps, the mark is consumed or the timeout ends in an error. After both
  // rounds are consumed without a trap it still returns success, and verify_runtime_completion
  // makes the final decision.
  for (std::uint32_t attempt = 0; attempt < kFinalAcknowledgements; ++attempt) {
    if (IPU_TRY(completion_reached(device, tile))) return {};
    IPU_TRY_VOID(device.write_sync_mark(driver::reg::kGs2.offset, 1));
    const std::chrono::nanoseconds deadline = clock.now() + kCompletionTimeout;
    for (;;) {
      if (IPU_TRY(completion_reached(device, tile))) return {};
      // Only the low 16 bits hold the mark: a register reading 0x00010000
      // has consumed the acknowledgement.
      if ((IPU_TRY(device.read_config(driver::reg::kGs2.offset)) & 0xFFFF) == 0) break;
      if (clock.now() >= deadline) return unexpected(DynError::message("host graph did not consume its final acknowledgement"));
      clock.sleep(kPollInterval);
    }
  }
  return {};
}

// Polls until the tile traps or the timeout passes. A trap counts as completion only if the
// completion word reads exactly 1.
Result<void, DynError> verify_runtime_completion(const driver::Device& device, const package::Application& application) {
  const package::BindingSlice* slice = completion_slice(application.outputs);
  if (slice == nullptr) return unexpected(no_completion_binding());
  driver::Clock& clock = device.clock();
  const std::chrono::nanoseconds deadline = clock.now() + kCompletionTimeout;
  for (;;) {
    if (IPU_TRY(completion_reached(device, slice->tile))) {
      const std::uint32_t word = IPU_TRY(device.read_tile_word(slice->tile, slice->tile_address));
      if (word == 1) return {};
      return unexpected(DynError::message("host graph reached its completion trap before storing completion"));
    }
    if (clock.now() >= deadline) break;
    clock.sleep(kPollInterval);
  }
  // Both reads are rendered whether they succeeded or not, so a failed register read does not hide
  // the completion error itself.
  const auto gs1 = device.read_config(driver::reg::kGs1.offset);
  const auto gs2 = device.read_config(driver::reg::kGs2.offset);
  return unexpected(DynError::format("host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device outputs: {}",
                                     render_read(gs1), render_read(gs2),
                                     driver::supervisor_state_summary(device, application.tiles),
                                     driver::host_source_summary(device, application)));
}

// Builds the error rather than returning a Result; the device summaries are read at the moment of
// the call.
DynError generated_call_error(const driver::Device& device, const package::Application& application,
                              const package::HostCall& call, const driver::DriverError& error) {
  return DynError::format("generated host call {}: {}; supervisor states: {}; device outputs: {}", call.name,
                          error.to_string(), driver::supervisor_state_summary(device, application.tiles),
                          driver::host_source_summary(device, application));
}

}  // namespace ipu::runtime
