// Preparing a GEMM plan for a host schedule: tile rotation towards the least
// resident host data and relocation of every block into free host SRAM.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "../schedule_index.hpp"
#include "build_helpers.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/repeated_gemm_rotations.hpp"

namespace ipu::compiler {
namespace {

using namespace gemm_detail;

// Every plan tile must exist in the host: the occupancy lists are indexed by
// the host's tiles.
Result<void, CompileError> check_plan_tiles(const BlockedGemmPlan& plan, std::uint16_t host_tiles) {
  const auto check = [host_tiles](std::uint16_t tile) -> Result<void, CompileError> {
    if (tile >= host_tiles) {
      return unexpected(
          graph_error(fmt::format("GEMM plan tile {} is outside the {}-tile host schedule", tile, host_tiles)));
    }
    return {};
  };
  for (const auto* list : {&plan.left_blocks, &plan.right_blocks, &plan.output_blocks}) {
    for (const BlockPlacement& block : *list) IPU_TRY_VOID(check(block.tile));
  }
  for (const Allocation& allocation : plan.schedule.allocations) IPU_TRY_VOID(check(allocation.tile));
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const ExchangeTransfer& transfer : exchange->transfers) {
        IPU_TRY_VOID(check(transfer.source));
        IPU_TRY_VOID(check(transfer.destination));
      }
    } else if (const auto* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) IPU_TRY_VOID(check(command.tile));
    }
  }
  return {};
}

std::pair<std::uint32_t, std::uint32_t> arena_span(const std::vector<MemoryArena>& a,
                                                   const std::vector<MemoryArena>& b) {
  std::optional<std::uint32_t> lo, hi;
  for (const auto* list : {&a, &b}) {
    for (const MemoryArena& arena : *list) {
      lo = lo ? std::min(*lo, arena.base) : arena.base;
      hi = hi ? std::max(*hi, arena.limit) : arena.limit;
    }
  }
  return {lo.value_or(0), hi.value_or(0)};
}

Result<void, CompileError> rotate_plan(BlockedGemmPlan& plan, std::uint16_t rotation, std::uint16_t tiles) {
  const auto turn = [rotation, tiles](std::uint16_t& tile) {
    tile = static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tiles);
  };
  for (auto* list : {&plan.left_blocks, &plan.right_blocks, &plan.output_blocks}) {
    for (BlockPlacement& block : *list) turn(block.tile);
  }
  for (Allocation& allocation : plan.schedule.allocations) turn(allocation.tile);
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (ExchangeTransfer& transfer : exchange->transfers) {
        turn(transfer.source);
        turn(transfer.destination);
      }
    } else if (auto* compute = phase.compute()) {
      for (KernelCommand& command : compute->commands) turn(command.tile);
    }
  }
  decltype(plan.schedule.peak_sram) peaks;
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) {
    std::uint16_t turned = tile;
    turn(turned);
    if (!peaks.emplace(turned, bytes).second) {
      return unexpected(graph_error("GEMM tile rotation produced duplicate peak SRAM entries"));
    }
  }
  plan.schedule.peak_sram = std::move(peaks);
  return {};
}

struct PlacementRequest {
  TensorId tensor = 0;
  std::uint32_t old_address = 0;
  std::uint32_t bytes = 0;
  std::uint16_t tile = 0;
  bool resident = false;
  std::uint32_t new_address = 0;
};

// Inserts [start, end) before the first interval whose start is not below
// `start`, without merging.
void insert_interval(std::vector<OccupiedInterval>& list, std::uint32_t start, std::uint32_t end) {
  const auto at = std::partition_point(list.begin(), list.end(),
                                       [start](const OccupiedInterval& i) { return i.first < start; });
  list.insert(at, OccupiedInterval{start, end});
}

// The plan's own buffers in the interleaved element, those of no block:
// each computing tile's accumulators, FP8 expansion scratch and store pieces.
bool interleaved_buffer(const Allocation& a, TensorId block_ids) {
  return a.kind.is_home() && a.tensor >= block_ids && a.bytes != 0 && a.address >= kInterleavedStart &&
         a.end_address() <= kInterleavedEnd;
}

// Where one computing tile's interleaved buffers lie, [start, end), and the
// address their start moves to.
struct InterleavedFootprint {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t moved_to = 0;
};
using InterleavedFootprints = std::map<std::uint16_t, InterleavedFootprint>;

// The address of an interleaved buffer once its tile's buffers have moved.
std::uint32_t moved_address(const InterleavedFootprints& footprints, const Allocation& a) {
  const auto found = footprints.find(a.tile);
  if (found == footprints.end()) detail::broken_invariant("GEMM interleaved buffer on a tile without a footprint");
  return a.address - found->second.start + found->second.moved_to;
}

// The plan puts each computing tile's interleaved buffers at the start of the
// element, which the kernels need them in. The host may keep tensors live
// there across the GEMM (a policy may put transient tensors in the element
// first), so each tile's buffers move together, keeping their layout, to the
// lowest free place in the element among what the host keeps live from its
// end on. Where nothing is live there they stay where the plan put them.
Result<InterleavedFootprints, CompileError> place_interleaved_buffers(const Schedule& host, const BlockedGemmPlan& plan,
                                                                     TensorId block_ids) {
  InterleavedFootprints footprints;
  for (const Allocation& a : plan.schedule.allocations) {
    if (!interleaved_buffer(a, block_ids)) continue;
    InterleavedFootprint& footprint =
        footprints.try_emplace(a.tile, InterleavedFootprint{a.address, a.end_address(), 0}).first->second;
    footprint.start = std::min(footprint.start, a.address);
    footprint.end = std::max(footprint.end, a.end_address());
  }
  if (footprints.empty()) return footprints;
  TileIntervals occupied = occupied_intervals_from_phase(host, host.phases.size(), kInterleavedStart, kInterleavedEnd);
  const MemoryArena element{kInterleavedStart, kInterleavedEnd, MemoryPlacement::Low};
  for (auto& [tile, footprint] : footprints) {
    const std::uint32_t bytes = footprint.end - footprint.start;
    auto placed = allocate_from_occupied_arenas(occupied[tile], bytes, std::span(&element, 1), 32);
    if (!placed) {
      return unexpected(memory_error(fmt::format("cannot place {}-byte GEMM accumulator buffers on tile {}: {}", bytes,
                                                 tile, placed.error().to_string())));
    }
    footprint.moved_to = *placed;
  }
  return footprints;
}

}  // namespace

Result<BlockedGemmPlan, CompileError> plan_appended_blocked_gemm_with_memory_policy(const Schedule& host,
                                                                                  const BlockedGemmSpec& spec,
                                                                                  const MemoryPolicy& policy) {
  BlockedGemmPlan plan = IPU_TRY(plan_blocked_gemm(spec));
  const std::uint16_t host_tiles = host.tiles;
  IPU_TRY_VOID(check_plan_tiles(plan, host_tiles));
  const GemmDataType type = spec.data_type;

  // Rotation towards the least resident host data; repeated layers share
  // the rotation settled for their shape.
  {
    const std::vector<std::uint64_t> occ = resident_tile_load(host, policy);
    std::vector<std::uint64_t> weights(host_tiles, 0);
    for (const BlockPlacement& block : plan.right_blocks) {
      weights[block.tile] += std::uint64_t{block.rows} * block.columns * type.right_element_bytes();
    }
    const std::uint16_t rotation = policy.repeated_rotations ? policy.repeated_rotations->choose(occ, weights)
                                                             : choose_gemm_tile_rotation(occ, weights);
    if (rotation != 0) {
      IPU_TRY_VOID(rotate_plan(plan, rotation, spec.tiles));
      // A plan for more tiles than the host has may turn past the host's end.
      if (spec.tiles > host_tiles) IPU_TRY_VOID(check_plan_tiles(plan, host_tiles));
    }
  }

  // Placement requests, largest first. Left and output blocks reserve at
  // least two bytes per element (four for F32).
  const std::uint32_t transient_element = std::max<std::uint32_t>(2, type.output_element_bytes());
  const std::uint32_t left_element = std::max<std::uint32_t>(2, type.left_element_bytes());
  std::vector<PlacementRequest> requests;
  requests.reserve(plan.left_blocks.size() + plan.right_blocks.size() + plan.output_blocks.size());
  for (const BlockPlacement& b : plan.left_blocks) {
    requests.push_back({b.tensor, b.address, std::uint32_t{b.rows} * b.columns * left_element, b.tile, false, 0});
  }
  for (const BlockPlacement& b : plan.output_blocks) {
    requests.push_back({b.tensor, b.address, std::uint32_t{b.rows} * b.columns * transient_element, b.tile, false, 0});
  }
  for (const BlockPlacement& b : plan.right_blocks) {
    requests.push_back(
        {b.tensor, b.address, std::uint32_t{b.rows} * b.columns * type.right_element_bytes(), b.tile, true, 0});
  }
  std::stable_sort(requests.begin(), requests.end(),
                   [](const PlacementRequest& a, const PlacementRequest& b) { return a.bytes > b.bytes; });

  // Occupancy: transient data live from the host's end onward, resident data
  // of every phase, plus the plan's own fixed buffers in both, the
  // interleaved ones where they move to.
  if (policy.resident.empty() && policy.transient.empty()) {
    return unexpected(memory_error("appended GEMM requires at least one SRAM arena"));
  }
  // Request tensors are the plan's block ids, which come first: [0, blocks).
  const TensorId block_ids = requests.size();
  const InterleavedFootprints footprints = IPU_TRY(place_interleaved_buffers(host, plan, block_ids));
  const auto [lo, hi] = arena_span(policy.resident, policy.transient);
  auto transient_view = occupied_intervals_from_phase(host, host.phases.size(), lo, hi);
  auto resident_view = policy.occupied_all(host, lo, hi);
  for (Allocation a : plan.schedule.allocations) {
    if (!a.kind.is_home() || a.tensor < block_ids) continue;
    if (interleaved_buffer(a, block_ids)) a.address = moved_address(footprints, a);
    const std::uint32_t start = std::max(a.address, lo);
    const std::uint64_t end64 = std::min<std::uint64_t>(std::uint64_t{a.address} + a.bytes, 0xFFFFFFFFull);
    const std::uint32_t end = std::min(static_cast<std::uint32_t>(end64), hi);
    if (start >= end) continue;
    transient_view[a.tile].push_back({start, end});
    resident_view[a.tile].push_back({start, end});
  }
  merge_occupied_intervals(transient_view);
  merge_occupied_intervals(resident_view);

  std::vector<std::optional<std::uint32_t>> new_address(block_ids);
  std::vector<std::size_t> request_of(block_ids);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    PlacementRequest& request = requests[i];
    auto& own = request.resident ? resident_view[request.tile] : transient_view[request.tile];
    auto& other = request.resident ? transient_view[request.tile] : resident_view[request.tile];
    const auto& arenas = request.resident ? policy.resident : policy.transient;
    auto placed = allocate_from_occupied_arenas(own, request.bytes, arenas, 32);
    if (!placed) {
      return unexpected(memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", request.bytes,
                                                 request.resident ? "resident" : "transient", request.tensor,
                                                 request.tile, placed.error().to_string())));
    }
    if (std::uint64_t{*placed} + request.bytes > 0xFFFFFFFFull) {
      return unexpected(memory_error("appended GEMM allocation address overflow"));
    }
    insert_interval(other, *placed, *placed + request.bytes);
    request.new_address = *placed;
    new_address[request.tensor] = *placed;
    request_of[request.tensor] = i;
  }

  for (auto* list : {&plan.left_blocks, &plan.right_blocks, &plan.output_blocks}) {
    for (BlockPlacement& block : *list) block.address = *new_address[block.tensor];
  }

  // Requests by tile, in sorted order, for the buffers that lie inside a block.
  std::map<std::uint16_t, std::vector<std::size_t>> requests_by_tile;
  for (std::size_t i = 0; i < requests.size(); ++i) requests_by_tile[requests[i].tile].push_back(i);

  for (Allocation& a : plan.schedule.allocations) {
    if (a.kind.is_exchange_staging()) continue;
    if (a.kind.is_home()) {
      if (interleaved_buffer(a, block_ids)) {
        a.address = moved_address(footprints, a);
        continue;
      }
      if (a.address < spec.window_start) continue;
      if (a.tensor < block_ids) {
        a.address = *new_address[a.tensor];
        continue;
      }
      const auto found = requests_by_tile.find(a.tile);
      if (found == requests_by_tile.end()) continue;
      const std::uint64_t end = std::uint64_t{a.address} + a.bytes;
      for (const std::size_t i : found->second) {
        const PlacementRequest& r = requests[i];
        if (r.old_address <= a.address && end <= std::uint64_t{r.old_address} + r.bytes) {
          a.address = r.new_address + (a.address - r.old_address);
          break;
        }
      }
      continue;
    }
    // A view of a block: it keeps its offset inside the block.
    const TensorId source = a.kind.source();
    const PlacementRequest* request = nullptr;
    if (source < block_ids && requests[request_of[source]].tile == a.tile) request = &requests[request_of[source]];
    if (request == nullptr) {
      return unexpected(memory_error(fmt::format("GEMM alias tensor {} has no movable source tensor {} on tile {}",
                                                 a.tensor, source, a.tile)));
    }
    if (a.address < request->old_address) return unexpected(memory_error("GEMM alias precedes its source allocation"));
    const std::uint64_t moved = std::uint64_t{request->new_address} + (a.address - request->old_address);
    if (moved > 0xFFFFFFFFull) return unexpected(memory_error("GEMM alias relocation overflow"));
    a.address = static_cast<std::uint32_t>(moved);
  }
  return plan;
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  std::vector<TensorId> left, output;
  for (const BlockPlacement& b : plan.left_blocks) left.push_back(b.tensor);
  for (const BlockPlacement& b : plan.output_blocks) output.push_back(b.tensor);
  std::sort(left.begin(), left.end());
  std::sort(output.begin(), output.end());
  const std::uint64_t phases = plan.schedule.phases.size();
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home()) continue;
    if (std::binary_search(left.begin(), left.end(), a.tensor)) {
      a.end = phases;
    } else if (a.start == 0 && std::binary_search(output.begin(), output.end(), a.tensor)) {
      a.start = 1;
    }
  }
}

}  // namespace ipu::compiler
