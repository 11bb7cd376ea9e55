// The device run of the tool and the cycle profile of a profiled run.
#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#include "ipu/elf/toolchain.hpp"
#include "ipu/runtime/host/host_run.hpp"
#include "ipu/runtime/host/options.hpp"
#include "ipu/runtime/tool/output_files.hpp"
#include "ipu/runtime/tool/run.hpp"
#include "ipu/runtime/tool/settings.hpp"

namespace ipu::runtime::tool {
namespace {

// The whole file a device setting names; the error says what it is for.
Result<std::vector<std::uint8_t>, DynError> read_device_file(const std::filesystem::path& path, std::string_view what) {
  auto bytes = elf::read_file(path);
  if (!bytes) return unexpected(DynError::format("cannot read the {}: {}", what, bytes.error().to_string()));
  return std::move(*bytes);
}

}  // namespace

Result<std::vector<std::uint8_t>, DynError> run_device(const package::Application& application,
                                                       std::span<const std::uint8_t> packed_input,
                                                       const EnvView& env) {
  const DeviceSettings device = IPU_TRY(device_settings(env));
  const std::vector<std::uint8_t> configuration =
      IPU_TRY(read_device_file(device.config, "device configuration image (IPU_CONFIG)"));
  const std::vector<std::uint8_t> bootloader = IPU_TRY(read_device_file(device.bootloader, "tile bootloader image"));
  const HostRunOptions options = IPU_TRY(HostRunOptions::from_environment(env));

  // The host run blocks every signal on its thread and leaves them blocked:
  // it gets a thread of its own, so the process keeps its signal handling.
  // An exception must not end that thread (it would abort the process):
  // the only one it can meet is a failed allocation.
  Result<std::vector<std::uint8_t>, DynError> output = unexpected(DynError::message("the device run did not return"));
  std::thread run([&] {
    try {
      output = run_host_with_options(application, bootloader, configuration, device.device, packed_input, options);
    } catch (const std::bad_alloc&) {
      output = unexpected(DynError::message("out of memory during the device run"));
    }
  });
  run.join();
  return output;
}

Result<std::span<const std::uint8_t>, DynError> write_cycle_profile(const ProfileLayout& layout,
                                                                    std::span<const std::uint8_t> output,
                                                                    const std::filesystem::path& path,
                                                                    const EnvView& env) {
  const std::uint64_t clock = IPU_TRY(clock_hz(env));
  const package::ProfileReport report = IPU_TRY(layout.decode(output, clock));
  IPU_TRY_VOID(write_cycle_profile_file(path, report));
  return output.first(static_cast<std::size_t>(std::min<std::uint64_t>(output.size(), layout.output_offset)));
}

}  // namespace ipu::runtime::tool
