/*
 * Replays a compiled schedule on host-side tile memories by running kernel models instead of
 * hardware. create lowers the schedule into per-tile programs and exchange tables, then indexes
 * them by phase: each phase maps either to one lowered exchange or to a list of per-tile compute
 * commands. load writes host tensors into tiles through their bindings, run executes a half-open
 * range of phases in order, and read copies results back out. Because run takes any range, callers
 * can stop between phases and read values before later phases reuse that memory.
 */
#include "ipu/kernel_models/schedule_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ipu/compiler/allocation_index.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::kernel_models {

// Returns nullopt when the row has no PIC word; for example, a low-13-bit field of 5 gives the
// window base plus 20.
std::optional<std::uint32_t> receive_address(const exchange::Row& row) {
  for (const std::uint32_t w : row) {
    // The inverse of the lowering's patch: the word offset into the window
    // sits in the low 13 bits of the first PIC word.
    if (exchange::word_kind(w) == exchange::WordKind::Pic) return exchange::kExchangeWindowBase + (w & 0x1FFFu) * 4;
  }
  return std::nullopt;
}

// The mask keeps bits 3-20 and the shift halves them, so a masked value of 0x80 yields address
// 0x40; a row with no send word gives nullopt.
std::optional<std::uint32_t> send_address(const exchange::Row& row) {
  for (const std::uint32_t w : row) {
    // The first send word carries the source address, doubled, in bits 3-20.
    if ((w & exchange::kSendMask) == exchange::kSendTag) return (w & 0x1FFFF8u) >> 1;
  }
  return std::nullopt;
}

ScheduleExecutor::ScheduleExecutor(ScheduleExecutor&&) noexcept = default;
ScheduleExecutor& ScheduleExecutor::operator=(ScheduleExecutor&&) noexcept = default;
ScheduleExecutor::~ScheduleExecutor() = default;

// Fails without building anything usable if the schedule needs more tiles than the C600 topology
// has, if either lowering fails, or if an exchange phase has no lowered exchange.
Result<ScheduleExecutor, KernelError> ScheduleExecutor::create(const compiler::Schedule& schedule,
                                                               KernelConstants constants) {
  const exchange::Topology topology = exchange::Topology::c600();
  if (schedule.tiles > topology.size()) {
    return unexpected(KernelError::execution(
        fmt::format("schedule has {} tiles, more than the {} of the C600", schedule.tiles, topology.size())));
  }
  auto lowering_error = [](const compiler::CompileError& e) {
    return KernelError::execution(fmt::format("cannot lower the schedule: {}", e.to_string()));
  };
  ScheduleExecutor executor;
  executor.constants_ = constants;
  executor.phase_count_ = schedule.phases.size();
  // Tile programs are lowered before exchanges; the first lowering error is returned, wrapped with
  // the same prefix as the exchange lowering error.
  auto programs = compiler::lower_tile_programs(schedule, topology);
  if (!programs) return unexpected(lowering_error(programs.error()));
  executor.programs_ = std::move(*programs);
  const compiler::AllocationIndex index(schedule.allocations);
  auto exchanges = compiler::lower_exchanges_with_index(schedule, topology, index);
  if (!exchanges) return unexpected(lowering_error(exchanges.error()));
  executor.exchanges_ = std::move(*exchanges);

  // Here -1 means the phase has no exchange. If two lowered exchanges name the same phase, the
  // later index overwrites the earlier one.
  executor.exchange_of_phase_.assign(schedule.phases.size(), -1);
  for (std::size_t i = 0; i < executor.exchanges_.size(); ++i) {
    executor.exchange_of_phase_[executor.exchanges_[i].phase] = static_cast<std::int64_t>(i);
  }
  // Only the schedule's own exchange phases are checked, so run can trust that every exchange
  // phase has an entry.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].is_exchange() && executor.exchange_of_phase_[p] < 0) {
      return unexpected(KernelError::execution(fmt::format("exchange phase {} was not lowered", p)));
    }
  }
  // Commands are grouped per phase by tile: consecutive steps of one program in the same phase
  // share an entry, keeping their step order. The stored pointers come from the steps held in
  // programs_, so they depend on programs_ staying alive and unchanged.
  executor.compute_of_phase_.resize(schedule.phases.size());
  for (const compiler::LoweredTileProgram& program : executor.programs_) {
    for (const compiler::LoweredTileStep& step : program.steps) {
      const auto* compute = std::get_if<compiler::ComputeStep>(&step);
      if (compute == nullptr) continue;
      auto& work = executor.compute_of_phase_[compute->command->phase];
      if (work.empty() || work.back().tile != program.tile) work.push_back({program.tile, {}});
      work.back().commands.push_back(compute->command.get());
    }
  }
  // Entries start empty; memory allocates each tile's bytes on first use.
  executor.memories_.resize(schedule.tiles);
  // Physical tile numbers at or above 2048, or those not used by the schedule, stay -1, and
  // logical_tile rejects them.
  executor.logical_of_physical_.assign(2048, -1);
  for (std::uint16_t t = 0; t < schedule.tiles; ++t) executor.logical_of_physical_[topology[t]] = t;
  return executor;
}

// A tile touched for the first time is filled with 0xFF bytes, so reading memory that was never
// written returns 0xFF rather than zero.
TileMemory ScheduleExecutor::memory(std::uint16_t tile) {
  auto& bytes = memories_.at(tile);
  if (!bytes) {
    bytes = std::make_unique<std::uint8_t[]>(TileMemory::kSize);
    std::memset(bytes.get(), 0xFF, TileMemory::kSize);
  }
  return TileMemory(std::span<std::uint8_t>(bytes.get(), TileMemory::kSize));
}

// Rejects tiles beyond the schedule first; the address range is then checked by TileMemory::range
// before any byte is copied.
Result<void, KernelError> ScheduleExecutor::write(std::uint16_t tile, std::uint32_t address,
                                                  std::span<const std::uint8_t> bytes) {
  if (tile >= tiles()) return unexpected(KernelError::execution(fmt::format("no tile {}", tile)));
  const std::span<std::uint8_t> to = IPU_TRY(memory(tile).range(fmt::format("host write to tile {}", tile), address,
                                                                 bytes.size()));
  std::memcpy(to.data(), bytes.data(), bytes.size());
  return {};
}

Result<std::vector<std::uint8_t>, KernelError> ScheduleExecutor::read(std::uint16_t tile, std::uint32_t address,
                                                                      std::uint32_t size) {
  if (tile >= tiles()) return unexpected(KernelError::execution(fmt::format("no tile {}", tile)));
  const std::span<std::uint8_t> from =
      IPU_TRY(memory(tile).range(fmt::format("host read from tile {}", tile), address, size));
  return std::vector<std::uint8_t>(from.begin(), from.end());
}

// Translates the physical tile numbers that bindings carry into the logical indices that memories_
// uses.
Result<std::uint16_t, KernelError> ScheduleExecutor::logical_tile(std::uint32_t physical) const {
  if (physical >= logical_of_physical_.size() || logical_of_physical_[physical] < 0) {
    return unexpected(KernelError::execution(fmt::format("physical tile {} is not a tile of the schedule", physical)));
  }
  return static_cast<std::uint16_t>(logical_of_physical_[physical]);
}

// Slices are written in order, and each is checked against the host buffer first: a slice at
// offset 64 of length 32 over 80 bytes fails because it needs 96. Slices written before a failing
// one stay written.
Result<void, KernelError> ScheduleExecutor::load(const package::Binding& binding,
                                                 std::span<const std::uint8_t> bytes) {
  for (const package::BindingSlice& slice : binding.slices) {
    if (slice.host_offset + slice.length > bytes.size()) {
      return unexpected(KernelError::execution(fmt::format("host tensor {} has {} bytes, its slices need {}",
                                                           binding.name, bytes.size(),
                                                           slice.host_offset + slice.length)));
    }
    const std::uint16_t tile = IPU_TRY(logical_tile(slice.tile));
    IPU_TRY_VOID(write(tile, slice.tile_address, bytes.subspan(slice.host_offset, slice.length)));
  }
  return {};
}

// The output size is the furthest slice end, so bytes no slice covers stay zero; where slices
// overlap, the later slice wins.
Result<std::vector<std::uint8_t>, KernelError> ScheduleExecutor::read(const package::Binding& binding) {
  std::uint64_t size = 0;
  for (const package::BindingSlice& slice : binding.slices) size = std::max(size, slice.host_offset + slice.length);
  std::vector<std::uint8_t> out(size);
  for (const package::BindingSlice& slice : binding.slices) {
    const std::uint16_t tile = IPU_TRY(logical_tile(slice.tile));
    const std::vector<std::uint8_t> bytes =
        IPU_TRY(read(tile, slice.tile_address, static_cast<std::uint32_t>(slice.length)));
    std::memcpy(out.data() + slice.host_offset, bytes.data(), bytes.size());
  }
  return out;
}

// Inputs are loaded before constants. Within each group the host bytes are read as the bindings
// laid end to end, each taking binding_bytes of the buffer.
Result<void, KernelError> ScheduleExecutor::load(const runtime::HostTensorSet& host) {
  auto load_group = [&](const std::vector<package::Binding>& bindings,
                        const std::vector<std::uint8_t>& bytes) -> Result<void, KernelError> {
    std::size_t offset = 0;
    for (const package::Binding& binding : bindings) {
      const std::size_t size = runtime::binding_bytes(binding);
      IPU_TRY_VOID(load(binding, std::span<const std::uint8_t>(bytes).subspan(offset, size)));
      offset += size;
    }
    return {};
  };
  IPU_TRY_VOID(load_group(host.input_bindings(), host.input_bytes()));
  return load_group(host.constant_bindings(), host.constant_bytes());
}

Result<void, KernelError> ScheduleExecutor::run_exchange(const compiler::LoweredExchangePhase& phase) {
  // Groups come class by class in time order, and the groups of one class
  // share no tile, so running them one after another is what the timetable
  // does: a relayed copy arrives before it is sent on.
  for (const compiler::LoweredExchangeEpoch& epoch : phase.epochs) {
    for (const compiler::LoweredExchangeGroup& group : epoch.groups) {
      // The source range is checked once per group, and the same bytes are then written to every
      // destination.
      const std::optional<std::uint32_t> from = send_address(group.sender_row);
      if (!from) {
        return unexpected(KernelError::execution(
            fmt::format("phase {}: tile {} sends tensor {} without a send word", phase.phase, group.source,
                        group.tensor)));
      }
      const std::span<std::uint8_t> source = IPU_TRY(memory(group.source).range(
          fmt::format("phase {} send of tensor {} from tile {}", phase.phase, group.tensor, group.source), *from,
          group.bytes));
      for (std::size_t i = 0; i < group.destinations.size(); ++i) {
        const std::optional<std::uint32_t> to = receive_address(group.receiver_rows[i]);
        if (!to) {
          return unexpected(KernelError::execution(fmt::format("phase {}: tile {} receives tensor {} without an address",
                                                               phase.phase, group.destinations[i], group.tensor)));
        }
        // Each destination's bounds are checked by write, which also rejects a destination index
        // outside the schedule.
        IPU_TRY_VOID(write(group.destinations[i], *to, source));
      }
    }
  }
  return {};
}

// Tiles run in parallel, while one tile's commands run one after another in step order. Each
// kernel receives its input addresses followed by the command's extra arguments as a single
// operand list.
Result<void, KernelError> ScheduleExecutor::run_compute(std::uint64_t phase, const std::vector<TileCommands>& work) {
  return parallel_for_each(work.size(), [&](std::size_t i) -> Result<void, KernelError> {
    const TileCommands& tile = work[i];
    const TileMemory memory = this->memory(tile.tile);
    for (const compiler::LoweredComputeCommand* command : tile.commands) {
      std::vector<std::uint32_t> operands = command->input_addresses;
      operands.insert(operands.end(), command->args.begin(), command->args.end());
      auto ran = run_kernel(command->key.kernel, constants_, memory, command->output_address, operands,
                            command->key.shape);
      // Kernel failures are rewrapped with the phase and the logical tile so the error points to
      // its place in the schedule.
      if (!ran) {
        return unexpected(KernelError::execution(
            fmt::format("phase {} tile {}: {}", phase, tile.tile, ran.error().to_string())));
      }
    }
    return {};
  });
}

// Runs the phases from first up to but not including end. first == end does nothing, and a phase
// with neither an exchange nor compute commands runs an empty list.
Result<void, KernelError> ScheduleExecutor::run(std::uint64_t first, std::uint64_t end) {
  if (first > end || end > phase_count_) {
    return unexpected(KernelError::execution(fmt::format("phases {}..{} are not in the schedule's {}", first, end,
                                                         phase_count_)));
  }
  for (std::uint64_t p = first; p < end; ++p) {
    if (exchange_of_phase_[p] >= 0) {
      IPU_TRY_VOID(run_exchange(exchanges_[static_cast<std::size_t>(exchange_of_phase_[p])]));
    } else {
      IPU_TRY_VOID(run_compute(p, compute_of_phase_[p]));
    }
  }
  return {};
}

}  // namespace ipu::kernel_models
