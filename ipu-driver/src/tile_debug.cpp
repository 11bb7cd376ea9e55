// The tile debug interface: context states, debug instructions, stopping a
// context around a read, and the status, program-counter and memory reads.
// Every tile has a 64-byte debug block at 0x30000 + 64 t in the window.
#include <fmt/format.h>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/format.hpp"

namespace ipu::driver {

namespace {

// The debug blocks fill the rest of the window: 5120 of them.
constexpr std::uint32_t kDebugBase = 0x30000;
constexpr std::uint32_t kDebugBlockBytes = 64;
constexpr std::uint32_t kDebugTiles = 5120;
constexpr std::uint32_t kLastContext = 6;

// Fields of a tile's debug block.
namespace field {
constexpr std::uint32_t kContextStatus = 0x00;  // 2 bits per context: active, stopped
constexpr std::uint32_t kStopRequest = 0x04;
constexpr std::uint32_t kInstruction = 0x0C;
constexpr std::uint32_t kInstructionContext = 0x10;
constexpr std::uint32_t kRelease = 0x18;
constexpr std::uint32_t kData = 0x1C;
constexpr std::uint32_t kInstructionStatus = 0x20;
constexpr std::uint32_t kCommand = 0x24;
}  // namespace field

constexpr std::uint32_t kStartInstruction = 6;
constexpr std::uint32_t kInstructionBusy = 1u << 3;
constexpr std::uint32_t kInstructionFailed = 0x7;
constexpr std::chrono::milliseconds kDebugTimeout{100};

// The instruction sequences; their encoding belongs to the device.
constexpr std::uint32_t kSelectStatus = 0x41000001;
constexpr std::uint32_t kSelectProgramCounter = 0x41000000;
constexpr std::uint32_t kLoadAddress = 0x41010070;
constexpr std::uint32_t kLoadWord = 0x01F01000;
constexpr std::uint32_t kMoveToData = 0x43008070;

unexpected<DriverError> invalid(std::string text) { return unexpected(DriverError::invalid(std::move(text))); }

// The tile's block must lie in the window; the error names the register
// the operation would have used first.
Result<std::uint32_t, DriverError> debug_register(std::uint32_t tile, std::uint32_t field) {
  const std::uint64_t offset = kDebugBase + std::uint64_t{kDebugBlockBytes} * tile + field;
  if (tile >= kDebugTiles) return invalid(fmt::format("configuration offset {}", Hex{offset}));
  return static_cast<std::uint32_t>(offset);
}

// Every context-taking operation: contexts 0 to 6 exist; larger numbers
// would shift the status bits past the word and name no context.
Result<void, DriverError> check_context(std::uint32_t context) {
  if (context > kLastContext) return invalid("tile context out of range");
  return {};
}

Result<void, DriverError> check_memory_address(std::uint32_t address) {
  if (address % 4 != 0 || address < package::kTileMemoryBase || address > package::kTileMemoryEnd - 4)
    return invalid(fmt::format("invalid tile memory address {}", Hex{address}));
  return {};
}

std::uint32_t block(std::uint32_t tile) { return kDebugBase + kDebugBlockBytes * tile; }

}  // namespace

Result<std::uint32_t, DriverError> Device::tile_context_state(std::uint32_t tile, std::uint32_t context) const {
  const std::uint32_t status = IPU_TRY(debug_register(tile, field::kContextStatus));
  IPU_TRY_VOID(check_context(context));
  return (window_->read32(status) >> (2 * context)) & 3;
}

Result<void, DriverError> Device::execute_tile_instruction(std::uint32_t tile, std::uint32_t context,
                                                           std::uint32_t instruction) const {
  IPU_TRY_VOID(debug_register(tile, field::kCommand));
  IPU_TRY_VOID(check_context(context));
  const std::uint32_t base = block(tile);
  window_->write32(base + field::kCommand, kStartInstruction);
  window_->write32(base + field::kInstructionContext, context);
  window_->write32(base + field::kInstruction, instruction);

  Clock& clock = port_->clock();
  const std::chrono::nanoseconds deadline = clock.now() + kDebugTimeout;
  for (;;) {
    const std::uint32_t status = window_->read32(base + field::kInstructionStatus);
    if ((status & kInstructionBusy) == 0) {
      if ((status & kInstructionFailed) != 0)
        return invalid(fmt::format("TDI instruction failed with status {}", Hex{status}));
      return {};
    }
    if (clock.now() >= deadline) return unexpected(DriverError::timeout("TDI instruction"));
  }
}

// Runs `sequence` with the context stopped: a context that is already
// stopped is used as it is; otherwise it is asked to stop, and afterwards
// the stop request is put back and the context released, whatever the
// sequence's outcome.
template <class Sequence>
Result<std::uint32_t, DriverError> Device::with_context_stopped(std::uint32_t tile, std::uint32_t context,
                                                                Sequence&& sequence) const {
  const std::uint32_t base = block(tile);
  const std::uint32_t stopped_bit = 1u << (2 * context + 1);
  if ((window_->read32(base + field::kContextStatus) & stopped_bit) != 0) return sequence();

  const std::uint32_t mask = 1u << context;
  const std::uint32_t old = window_->read32(base + field::kStopRequest);
  window_->write32(base + field::kStopRequest, old | mask);
  Clock& clock = port_->clock();
  const std::chrono::nanoseconds deadline = clock.now() + kDebugTimeout;
  while ((window_->read32(base + field::kContextStatus) & stopped_bit) == 0) {
    if (clock.now() >= deadline) return unexpected(DriverError::timeout("stopping tile context"));
  }
  Result<std::uint32_t, DriverError> result = sequence();
  window_->write32(base + field::kStopRequest, old);
  if ((old & mask) == 0) window_->write32(base + field::kRelease, mask);
  return result;
}

// Two instructions that select a context register and move it to the data
// register, under the stop procedure.
Result<std::uint32_t, DriverError> Device::run_read_sequence(std::uint32_t tile, std::uint32_t context,
                                                             std::uint32_t first_instruction) const {
  IPU_TRY_VOID(debug_register(tile, field::kStopRequest));
  IPU_TRY_VOID(check_context(context));
  return with_context_stopped(tile, context, [&]() -> Result<std::uint32_t, DriverError> {
    IPU_TRY_VOID(execute_tile_instruction(tile, context, first_instruction));
    IPU_TRY_VOID(execute_tile_instruction(tile, context, kMoveToData));
    return window_->read32(block(tile) + field::kData);
  });
}

Result<std::uint32_t, DriverError> Device::read_tile_context_status(std::uint32_t tile, std::uint32_t context) const {
  return run_read_sequence(tile, context, kSelectStatus);
}

Result<std::uint32_t, DriverError> Device::read_tile_worker_status(std::uint32_t tile, std::uint32_t context) const {
  IPU_TRY_VOID(debug_register(tile, field::kStopRequest));
  if (context == 0) return invalid("worker status requires a worker context");
  return read_tile_context_status(tile, context);
}

Result<std::uint32_t, DriverError> Device::read_tile_program_counter(std::uint32_t tile, std::uint32_t context) const {
  return run_read_sequence(tile, context, kSelectProgramCounter);
}

Result<std::uint32_t, DriverError> Device::read_tile_word_in_context(std::uint32_t tile, std::uint32_t context,
                                                                     std::uint32_t address) const {
  IPU_TRY_VOID(debug_register(tile, field::kData));
  IPU_TRY_VOID(check_context(context));
  IPU_TRY_VOID(check_memory_address(address));
  window_->write32(block(tile) + field::kData, address);
  IPU_TRY_VOID(execute_tile_instruction(tile, context, kLoadAddress));
  IPU_TRY_VOID(execute_tile_instruction(tile, context, kLoadWord));
  IPU_TRY_VOID(execute_tile_instruction(tile, context, kMoveToData));
  return window_->read32(block(tile) + field::kData);
}

Result<std::uint32_t, DriverError> Device::read_tile_word_from_context(std::uint32_t tile, std::uint32_t context,
                                                                       std::uint32_t address, bool inactive) const {
  IPU_TRY_VOID(debug_register(tile, field::kStopRequest));
  IPU_TRY_VOID(check_context(context));
  IPU_TRY_VOID(check_memory_address(address));
  const std::uint32_t state = (window_->read32(block(tile) + field::kContextStatus) >> (2 * context)) & 3;
  const bool stopped = (state & 2) != 0;
  const bool active = (state & 1) != 0;
  if (stopped || (inactive && !active)) return read_tile_word_in_context(tile, context, address);
  return with_context_stopped(tile, context, [&] { return read_tile_word_in_context(tile, context, address); });
}

Result<std::uint32_t, DriverError> Device::read_tile_word_from_inactive_context(std::uint32_t tile,
                                                                                std::uint32_t context,
                                                                                std::uint32_t address) const {
  IPU_TRY_VOID(debug_register(tile, field::kStopRequest));
  if (context == 0) return invalid("inactive SRAM diagnostic requires a worker context");
  return read_tile_word_from_context(tile, context, address, true);
}

}  // namespace ipu::driver
