// The files the tool writes (package, packed input, memory profile, cycle
// profile) and the packed input itself.
//
// A file is never left half-written over a good one: for a new path or an
// existing regular file (through symbolic links: the file they name), the
// bytes go to a new temporary file in the target's folder, created with
// permission bits 0o666 before the process mask (an existing file's bits are
// kept), flushed to disk and renamed over the target only once complete. A
// failure leaves the old file as it was and removes the temporary. Any other
// kind of target (a FIFO, a device such as /dev/stdout) cannot be replaced
// and is opened and written directly, and so is an existing file whose
// folder does not let this process create the temporary (with a warning).
// An existing file this process may not write is opened directly too, so
// that the refusal stands: it is never replaced behind its permission bits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipu/package/application.hpp"
#include "ipu/package/file.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::tool {

namespace detail {
// Writes what goes into the open file and closes it.
using OutputWriter = std::function<Result<void, DynError>(package::File)>;
Result<void, DynError> write_output_file(const std::filesystem::path& path, const OutputWriter& write);
}  // namespace detail

// Writes `path` as described above: `write(package::File)` writes the
// content into the open file, closes it and returns nothing or an error of
// any component (the package and profile writers return PackageError).
// Errors name the path.
template <class Write>
Result<void, DynError> write_output_file(const std::filesystem::path& path, Write&& write) {
  return detail::write_output_file(path, [&](package::File file) -> Result<void, DynError> {
    auto written = std::invoke(write, std::move(file));
    if (!written) return unexpected(DynError(std::move(written).error()));
    return {};
  });
}

// Writes all of `bytes` to the file and closes it.
Result<void, DynError> write_bytes(package::File file, std::span<const std::uint8_t> bytes);

// The application package file.
Result<void, DynError> write_package_file(const std::filesystem::path& path, const package::Application& application);
// The packed input bytes file.
Result<void, DynError> write_packed_input_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The allocator memory-profile file, then the event "wrote SigLIP allocator
// memory profile" with `path` and `tiles`.
Result<void, DynError> write_memory_profile_file(const std::filesystem::path& path,
                                                 const package::MemoryProfile& profile);
// The cycle-profile file, then the event "wrote semantic SigLIP cycle
// profile" with `path` and `clock_hz` (the report's clock).
Result<void, DynError> write_cycle_profile_file(const std::filesystem::path& path,
                                                const package::ProfileReport& report);

// The machine's memory, RAM and swap, in bytes (all ones when unknown).
std::uint64_t system_memory_bytes() noexcept;

// invocations x input_bytes + constant_bytes, or a stop naming
// IPU_SIGLIP_INVOCATIONS when that many bytes do not fit the address space
// or `memory_bytes`. Checked before anything is allocated: a count too large
// for the machine is a setting to correct, not an allocation failure.
Result<std::size_t, DynError> packed_input_size(std::size_t input_bytes, std::size_t constant_bytes,
                                                std::uint32_t invocations,
                                                std::uint64_t memory_bytes = system_memory_bytes());

// The device input: the host's per-invocation input bytes repeated
// `invocations` times back to back, then its constant bytes once; no header,
// no gaps. Fails as packed_input_size, or when the memory cannot be had.
Result<std::vector<std::uint8_t>, DynError> pack_input(const HostTensorSet& host, std::uint32_t invocations);

}  // namespace ipu::runtime::tool
