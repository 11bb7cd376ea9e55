// The simulated tile debug interface: context states, stop and release,
// and the three debug instruction sequences (context status, program
// counter, memory word), run when the host writes the instruction register.
#include <fmt/format.h>

#include "debug_block.hpp"
#include "protocol.hpp"

namespace ipu::sim {

// Fields other than the five listed read as zero.
std::uint32_t SimulatedDevice::read_debug(std::uint32_t tile, std::uint32_t field) {
  DebugBlock& block = debug_[tile];
  switch (field) {
    case protocol::kContextStatus: return block.context_status();
    case protocol::kStopRequest: return block.stop_request;
    case protocol::kInstructionContext: return block.instruction_context;
    case protocol::kData: return block.data;
    case protocol::kInstructionStatus:
      // The status reads busy while the busy knob is set, or until the latency set by the last
      // instruction has passed; after that it shows that instruction's status.
      if (knobs_.tdi_busy || now_ < block.busy_until) return protocol::kBusyStatus;
      return block.status;
    default: return 0;
  }
}

void SimulatedDevice::write_debug(std::uint32_t tile, std::uint32_t field, std::uint32_t value) {
  DebugBlock& block = debug_[tile];
  // Every write is logged before it is dispatched, including writes to fields that are then
  // ignored.
  debug_writes_.push_back({tile, field, value});
  switch (field) {
    case protocol::kStopRequest:
      block.stop_request = value;
      if (knobs_.tdi_never_stops) return;
      // The stop takes effect only after the latency, and the deferred task reads stop_request
      // when it fires, so a later write before then changes which contexts stop. Bit c stops
      // context c.
      schedule(knobs_.latency, [this, tile] {
        DebugBlock& later = debug_[tile];
        for (std::uint32_t c = 0; c < kContexts; ++c)
          if ((later.stop_request >> c) & 1) later.debug_stopped[c] = true;
      });
      return;
    case protocol::kRelease:
      // A release takes effect at once and clears only the host's stops; a context whose own state
      // is stopped stays stopped.
      for (std::uint32_t c = 0; c < kContexts; ++c)
        if ((value >> c) & 1) block.debug_stopped[c] = false;
      return;
    case protocol::kCommand:
      // Any other command disarms the block, and every command write clears the context flag, so
      // the context write must follow the command.
      block.armed = value == protocol::kStartCommand;
      block.context_set = false;
      return;
    case protocol::kInstructionContext:
      block.instruction_context = value;
      // A context written without a preceding start command does not count as set.
      block.context_set = block.armed;
      return;
    case protocol::kData:
      block.data = value;
      block.data_set = true;
      return;
    case protocol::kInstruction: execute_instruction(tile, block, value); return;
    default: return;
  }
}

void SimulatedDevice::execute_instruction(std::uint32_t tile, DebugBlock& block, std::uint32_t instruction) {
  using Pending = DebugBlock::Pending;
  // Every instruction uses up both ordering flags, whether or not it was in order, so each
  // instruction needs its own command and context writes.
  const bool in_order = block.armed && block.context_set;
  block.armed = false;
  block.context_set = false;
  if (!in_order) {
    violation(fmt::format("debug instruction {:#010x} on tile {} without command 6 and its context", instruction, tile));
    return;
  }
  const std::uint32_t c = block.instruction_context;
  if (c >= kContexts) {
    violation(fmt::format("debug instruction for context {} of tile {}", c, tile));
    return;
  }
  const ContextState& context = block.contexts[c];
  // A running context is reported but the instruction still runs.
  if (context.active && !context.stopped && !block.debug_stopped[c])
    violation(fmt::format("debug instruction on running context {} of tile {}", c, tile));

  block.busy_until = now_ + knobs_.latency;
  // Only the failure knob's low three bits are kept; any nonzero status cancels the selection and
  // leaves the result as it was.
  block.status = knobs_.tdi_failure_status & 0x7;
  if (block.status != 0) {
    block.pending = Pending::None;
    return;
  }
  switch (instruction) {
    case protocol::kSelectStatus:
      block.pending = Pending::Status;
      block.result = context.status;
      return;
    case protocol::kSelectPc:
      block.pending = Pending::Pc;
      block.result = context.pc;
      return;
    case protocol::kLoadAddress:
      if (!block.data_set) violation(fmt::format("memory read on tile {} without an address in the data register", tile));
      // The address in the data register is used once; a second load needs a new data write.
      block.data_set = false;
      block.pending = Pending::Address;
      block.address = block.data;
      return;
    case protocol::kLoadWord: {
      if (block.pending != Pending::Address) violation(fmt::format("memory load on tile {} before its address", tile));
      const std::optional<std::uint32_t> word =
          block.address % 4 == 0 ? memory_.read_u32(tile, block.address) : std::nullopt;
      block.pending = Pending::Word;
      block.result = word.value_or(0);
      if (!word) block.status = 0x1;  // the device refuses the address
      return;
    }
    case protocol::kMoveToData:
      // After a violation the move still copies whatever result the block holds.
      if (block.pending == Pending::None || block.pending == Pending::Address)
        violation(fmt::format("debug data move on tile {} with nothing selected", tile));
      block.data = block.result;
      block.pending = Pending::None;
      return;
    default: violation(fmt::format("unknown debug instruction {:#010x} on tile {}", instruction, tile)); return;
  }
}

}  // namespace ipu::sim
