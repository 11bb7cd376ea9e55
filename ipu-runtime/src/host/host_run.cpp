// The host run: device, loader and session driven in their fixed order,
// the invocations streamed through the session, then the completion check.
#include "ipu/runtime/host/host_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "ipu/driver/device.hpp"
#include "ipu/driver/diagnostics.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/driver/port_registry.hpp"
#include "ipu/driver/session.hpp"
#include "ipu/runtime/host/completion.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime {

namespace {

// The log target for the jitter and debug messages below.
constexpr std::string_view kTarget = "ipu_runtime::host";

// Linear search by exact name that returns the first match, or nullptr when no call has that name.
const package::HostCall* find_call(const package::HostExchange& exchange, std::string_view name) {
  const auto found = std::find_if(exchange.calls.begin(), exchange.calls.end(),
                                  [&](const package::HostCall& call) { return call.name == name; });
  return found == exchange.calls.end() ? nullptr : &*found;
}

// The largest buffer_offset + length over the slices; the sums of a
// validated application's slices lie inside their pages, but the buffer
// positions are not bounded there, so a wrap is refused.
Result<std::uint64_t, DynError> slices_end(std::span<const package::HostSlice> slices) {
  // An empty slice list gives an extent of 0.
  std::uint64_t end = 0;
  for (const package::HostSlice& slice : slices) {
    std::uint64_t slice_end = 0;
    if (!checked_add(slice.buffer_offset, slice.length, slice_end))
      return unexpected(DynError::message("host call slice range overflow"));
    end = std::max(end, slice_end);
  }
  return end;
}

// The expected input: N invocations of I bytes, then R resident bytes.
Result<void, DynError> check_input_size(const package::Application& application, const package::HostCall& graph,
                                        std::size_t actual, std::uint64_t& per_invocation,
                                        std::uint64_t& batched) {
  // The input is laid out as the batched invocation bytes followed by the resident bytes. For
  // example, 3 invocations of 1024 bytes with 256 resident bytes expect exactly 3328 bytes.
  per_invocation = IPU_TRY(bindings_size(application.inputs));
  const std::uint64_t resident = IPU_TRY(bindings_size(application.resident));
  const std::uint64_t invocations = graph.invocations;
  if (!checked_mul(invocations, per_invocation, batched))
    return unexpected(DynError::message("batched host input size overflow"));
  std::uint64_t total = 0;
  if (!checked_add(batched, resident, total)) return unexpected(DynError::message("host input size overflow"));
  // Both a short input and a long input are refused.
  if (actual != total) {
    return unexpected(DynError::format("application expects {} input bytes ({} invocations of {} bytes, {} resident), got {}",
                                       total, invocations, per_invocation, resident, actual));
  }
  return {};
}

// Initialisation, configuration replay, the load (the loader is released
// right after it) and the application's own configuration writes.
Result<void, DynError> load_application(const driver::Device& device, const package::Application& application,
                                        std::span<const std::uint8_t> bootloader_elf,
                                        std::span<const std::uint8_t> configuration_image) {
  // Runs initialisation, configuration replay, the load with the startup mark, then the
  // application's writes. Each failure returns at once and skips the later steps.
  IPU_TRY_VOID(device.initialize());
  IPU_TRY_VOID(device.replay_configuration(configuration_image));
  {
    // Scoped to this block, so the loader is destroyed before the application's configuration
    // writes.
    const driver::Loader loader = IPU_TRY(driver::Loader::create(device, bootloader_elf));
    IPU_TRY_VOID(loader.load(application, application.host_exchange.startup_mark));
  }
  for (const package::DeviceConfigWrite& write : application.config_writes)
    IPU_TRY_VOID(device.write_config(write.address, write.value));
  return {};
}

// The session over a copy of the host exchange, with its jitter, after the
// startup rendezvous.
Result<driver::HostSession, DynError> start_session(const driver::Device& device,
                                                    const package::Application& application,
                                                    const HostRunOptions& options) {
  driver::HostSession session = IPU_TRY(driver::HostSession::create(device, application.host_exchange));
  // Jitter is set up only when a maximum delay was given. A maximum of zero reaches the session as
  // no delay rather than as zero microseconds.
  if (options.max_delay) {
    IPU_INFO(kTarget, "enabling host acknowledgement jitter", {"seed", options.seed},
             {"max_delay_us", options.max_delay->count()});
    session.set_jitter(options.seed, options.max_delay->count() == 0 ? std::nullopt : options.max_delay);
  }
  // A failed rendezvous is reported together with the supervisor states and device outputs read at
  // that moment.
  if (auto started = session.start(); !started) {
    return unexpected(DynError::format("generated host startup rendezvous: {}; supervisor states: {}; device outputs: {}",
                                       started.error().to_string(),
                                       driver::supervisor_state_summary(device, application.tiles),
                                       driver::host_source_summary(device, application)));
  }
  return session;
}

// Every invocation of the graph call on its slice of `batched`; after the
// last one the final acknowledgements and the completion check. Returns
// the invocations' outputs, concatenated.
Result<std::vector<std::uint8_t>, DynError> run_graph(const driver::Device& device, driver::HostSession& session,
                                                     const package::Application& application,
                                                     const package::HostCall& graph,
                                                     std::span<const std::uint8_t> batched,
                                                     std::uint64_t per_invocation) {
  // Each invocation contributes the first output_bytes of what it collects, so the concatenated
  // result is that size times the invocation count.
  const std::uint64_t output_bytes = IPU_TRY(slices_end(graph.outputs));
  std::uint64_t all_outputs = 0;
  if (!checked_mul(output_bytes, std::uint64_t{graph.invocations}, all_outputs))
    return unexpected(DynError::message("host output size overflow"));
  std::vector<std::uint8_t> outputs;
  outputs.reserve(all_outputs);
  for (std::uint32_t i = 1; i <= graph.invocations; ++i) {
    const std::span<const std::uint8_t> slice = batched.subspan((i - 1) * per_invocation, per_invocation);
    // Passes only the prefix of the invocation's bytes that the call's input slices reach.
    const std::span<const std::uint8_t> call_bytes = IPU_TRY(call_input(graph.inputs, slice));
    // The call is started here and collected below. On the last invocation, the final
    // acknowledgements and the completion check run between the two, before its outputs are
    // collected.
    auto ran = session.invoke_streaming_deferred(graph.name, call_bytes);
    if (!ran) return unexpected(generated_call_error(device, application, graph, ran.error()));
    if (i == graph.invocations) {
      IPU_TRY_VOID(finish_host_graph(device, application.outputs));
      IPU_TRY_VOID(verify_runtime_completion(device, application));
    }
    const std::vector<std::uint8_t> collected = IPU_TRY(session.collect(*ran));
    outputs.insert(outputs.end(), collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(output_bytes));
  }
  return outputs;
}

}  // namespace

// The size of one binding is the largest host_offset + length over its slices, so overlapping
// slices (0, 64) and (32, 64) give 96. The sizes of all bindings are then summed with overflow
// checks.
Result<std::uint64_t, DynError> bindings_size(std::span<const package::Binding> bindings) {
  std::uint64_t total = 0;
  for (const package::Binding& binding : bindings) {
    std::uint64_t size = 0;
    for (const package::BindingSlice& slice : binding.slices) {
      std::uint64_t end = 0;
      if (!checked_add(slice.host_offset, slice.length, end))
        return unexpected(DynError::message("host binding size overflow"));
      size = std::max(size, end);
    }
    if (!checked_add(total, size, total)) return unexpected(DynError::message("binding set size overflow"));
  }
  return total;
}

// Fails when the bytes end before the furthest slice; otherwise returns exactly that prefix.
Result<std::span<const std::uint8_t>, DynError> call_input(std::span<const package::HostSlice> slices,
                                                           std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = IPU_TRY(slices_end(slices));
  if (bytes.size() < end) return unexpected(DynError::message("host input is shorter than generated call range"));
  return bytes.first(static_cast<std::size_t>(end));
}

Result<std::vector<std::uint8_t>, DynError> run_host_with_ports(driver::DriverPort& port,
                                                               const package::Application& application,
                                                               std::span<const std::uint8_t> bootloader_elf,
                                                               std::span<const std::uint8_t> configuration_image,
                                                               std::string_view device_path,
                                                               std::span<const std::uint8_t> input,
                                                               const HostRunOptions& options) {
  const package::HostExchange& exchange = application.host_exchange;
  // Checked before any signal or device work, so an application without calls touches no device.
  if (exchange.calls.empty()) return unexpected(DynError::message("application has no generated host graph call"));
  // Interrupt signals are blocked before the device is opened.
  IPU_TRY_VOID(driver::block_device_interrupt_signals(port));

  // Released in reverse order: the session, then the device.
  const driver::Device device = IPU_TRY(driver::Device::open(port, device_path));
  IPU_TRY_VOID(load_application(device, application, bootloader_elf, configuration_image));
  driver::HostSession session = IPU_TRY(start_session(device, application, options));

  // Looked up only after loading and the startup rendezvous, so a missing graph call or a wrong
  // input size is reported after the device has been set up.
  const package::HostCall* graph = find_call(exchange, "graph");
  if (graph == nullptr) return unexpected(DynError::message("application has no generated graph call"));
  std::uint64_t per_invocation = 0;
  std::uint64_t batched = 0;
  IPU_TRY_VOID(check_input_size(application, *graph, input.size(), per_invocation, batched));
  // The optional initialize call receives the resident tail, which starts after the batched bytes.
  // It runs once before any graph invocation and its outputs are discarded.
  if (const package::HostCall* initialize = find_call(exchange, "initialize")) {
    const std::span<const std::uint8_t> resident = IPU_TRY(call_input(initialize->inputs, input.subspan(batched)));
    auto ran = session.invoke_streaming_deferred(initialize->name, resident);
    if (!ran) return unexpected(generated_call_error(device, application, *initialize, ran.error()));
    (void)IPU_TRY(session.collect(*ran));
  }
  // The graph receives only the batched prefix of the input.
  std::vector<std::uint8_t> outputs =
      IPU_TRY(run_graph(device, session, application, *graph, input.first(batched), per_invocation));

  // The summaries read the device, so they are gathered only when debug logging is on for this
  // target.
  if (log::enabled(kTarget, log::Level::Debug)) {
    IPU_DEBUG(kTarget, "host exchange supervisor states",
              {"states", driver::supervisor_state_summary(device, application.tiles)});
    IPU_DEBUG(kTarget, "host exchange device sources", {"sources", driver::host_source_summary(device, application)});
  }
  return outputs;
}

// Chooses a driver port from the device path and the application. The port is owned here and
// outlives the device and session that run_host_with_ports creates over it.
Result<std::vector<std::uint8_t>, DynError> run_host_with_options(const package::Application& application,
                                                                 std::span<const std::uint8_t> bootloader_elf,
                                                                 std::span<const std::uint8_t> configuration_image,
                                                                 std::string_view device_path,
                                                                 std::span<const std::uint8_t> input,
                                                                 const HostRunOptions& options) {
  const std::unique_ptr<driver::DriverPort> port = IPU_TRY(driver::select_driver_port(device_path, application));
  return run_host_with_ports(*port, application, bootloader_elf, configuration_image, device_path, input, options);
}

}  // namespace ipu::runtime
