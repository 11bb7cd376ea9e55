/*
 * Gathers host tensors for a program, each a binding with its bytes. They are kept in two groups,
 * inputs and constants, with the bytes of each group packed into one buffer. A push checks that
 * the binding's slice lengths match the byte count, then grows the buffers geometrically with a
 * huge-page hint. The SigLIP helpers choose GEMM data types from the largest finite weight
 * magnitude, and encode layer-norm affine rows as FP16 constants made resident in the schedule.
 * The A16 matrix helpers place row shards on the least loaded tiles that can hold them and encode
 * the panel layout. Only after the bytes are pushed as input do they add home allocations to the
 * schedule.
 */
#include "ipu/runtime/host_tensors.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <limits>
#include <optional>

#include "ipu/compiler/allocation_index.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/half.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/invariant.hpp"

namespace ipu::runtime {

namespace detail {

void host_tensor_invariant(const char* what) noexcept { ipu::broken_invariant(what); }

}  // namespace detail

namespace {

std::string_view variant_name(SiglipLinearPrecision::Variant v) {
  switch (v) {
    case SiglipLinearPrecision::Variant::F16: return "F16";
    case SiglipLinearPrecision::Variant::F143Expanded: return "F143Expanded";
    case SiglipLinearPrecision::Variant::F143Native: return "F143Native";
  }
  detail::host_tensor_invariant("unknown linear precision variant");
}

// The data type of a precision whose FP8 scale over the weights is s.
GemmDataType data_type_for(const SiglipLinearPrecision& p, std::int8_t s, bool several) {
  switch (p.variant) {
    case SiglipLinearPrecision::Variant::F16: return GemmDataType::f16();
    case SiglipLinearPrecision::Variant::F143Expanded:
      return {compiler::GemmKind::F16F8W, s, several ? s : std::int8_t{0}};
    case SiglipLinearPrecision::Variant::F143Native: return {compiler::GemmKind::F8, p.activation_scale, s};
  }
  detail::host_tensor_invariant("unknown linear precision variant");
}

float largest_finite_magnitude(std::span<const float> values) {
  return detail::largest_finite_magnitude(values.data(), values.size());
}

// Row-shard placements viewed as blocks of all their columns, for the block
// encoders and the binding builder.
std::vector<BlockPlacement> shards_as_blocks(std::span<const RowShardPlacement> shards) {
  std::vector<BlockPlacement> blocks;
  blocks.reserve(shards.size());
  for (const RowShardPlacement& s : shards) {
    blocks.push_back(BlockPlacement{.tensor = s.tensor,
                                    .address = s.address,
                                    .tile = s.tile,
                                    .row_start = s.row_start,
                                    .rows = s.rows,
                                    .column_start = 0,
                                    .columns = s.columns});
  }
  return blocks;
}

}  // namespace

// Compares the sum of slice lengths with the byte count.
Result<void, DynError> HostTensorSet::check_push(const package::Binding& binding, std::size_t size) {
  const std::uint64_t n = binding_bytes(binding);
  if (n != size)
    return unexpected(DynError::format("host tensor {} has {} binding bytes but {} data bytes", binding.name, n, size));
  return {};
}

namespace {
// Asks for transparent huge pages on the not yet used part of a byte buffer:
// a set holds hundreds of megabytes, and first touching them page by page
// costs more than writing them. Only a hint; failures are ignored.
void advise_huge_pages(std::vector<std::uint8_t>& data) noexcept {
#ifdef MADV_HUGEPAGE
  // Only whole 2 MiB pages in the reserved but unused tail are advised: the start is rounded up
  // from the end of the used bytes, and the end is rounded down from the capacity.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data.data() + data.size()) + kHuge - 1) / kHuge * kHuge;
  const auto end = reinterpret_cast<std::uintptr_t>(data.data() + data.capacity()) / kHuge * kHuge;
  if (data.capacity() >= 2 * kHuge && begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
#endif
}
}  // namespace

// Returns the offset at which the new bytes go. The resize zero-fills them, and the caller copies
// over them.
std::size_t HostTensorSet::grow_for_push(std::vector<package::Binding>& bindings, std::vector<std::uint8_t>& data,
                                         std::size_t size) {
  // Geometric growth: one binding more per push must not copy the list each time.
  if (bindings.size() == bindings.capacity()) bindings.reserve(std::max<std::size_t>(8, 2 * bindings.capacity()));
  const std::size_t at = data.size();
  if (at + size > data.capacity()) {
    // Capacity at least doubles, and always covers the new bytes.
    data.reserve(std::max(at + size, 2 * data.capacity()));
    advise_huge_pages(data);
  }
  data.resize(at + size);
  return at;
}

// Appends one tensor to a group, or fails leaving the group untouched.
Result<void, DynError> HostTensorSet::push_to(std::vector<package::Binding>& bindings, std::vector<std::uint8_t>& data,
                                              package::Binding binding, std::vector<std::uint8_t> bytes) {
  IPU_TRY_VOID(check_push(binding, bytes.size()));
  // With an empty buffer and no reserved room, the first tensor's vector is moved in whole instead
  // of being copied.
  if (data.empty() && data.capacity() < bytes.size()) {
    // The first tensor's bytes become the buffer (unless room was reserved);
    // only its binding slot is grown.
    if (bindings.size() == bindings.capacity()) bindings.reserve(std::max<std::size_t>(8, 2 * bindings.capacity()));
    data = std::move(bytes);
  } else {
    const std::size_t at = grow_for_push(bindings, data, bytes.size());
    if (!bytes.empty()) std::memcpy(data.data() + at, bytes.data(), bytes.size());
  }
  bindings.push_back(std::move(binding));
  return {};
}

Result<void, DynError> HostTensorSet::push_input(package::Binding binding, std::vector<std::uint8_t> bytes) {
  return push_to(parts_.input_bindings, parts_.input_bytes, std::move(binding), std::move(bytes));
}

Result<void, DynError> HostTensorSet::push(package::Binding binding, std::vector<std::uint8_t> bytes) {
  return push_to(parts_.constant_bindings, parts_.constant_bytes, std::move(binding), std::move(bytes));
}

void HostTensorSet::reserve(std::size_t more_input_bytes, std::size_t more_constant_bytes) {
  // Reserves each group separately and leaves a group alone when its spare capacity already covers
  // the extra bytes.
  for (auto [data, more] : {std::pair{&parts_.input_bytes, more_input_bytes},
                            std::pair{&parts_.constant_bytes, more_constant_bytes}}) {
    if (data->size() + more <= data->capacity()) continue;
    data->reserve(data->size() + more);
    advise_huge_pages(*data);
  }
}

std::uint64_t binding_bytes(const package::Binding& binding) noexcept {
  std::uint64_t n = 0;
  for (const package::BindingSlice& s : binding.slices) n += s.length;
  return n;
}

package::Binding row_shard_binding(std::string name, std::uint16_t rows, std::uint16_t columns,
                                   std::span<const RowShardPlacement> shards) {
  const std::vector<BlockPlacement> blocks = shards_as_blocks(shards);
  // Elements are FP16, 2 bytes each, over the shards seen as full-width blocks.
  return block_binding_typed(std::move(name), rows, columns, blocks, "f16", 2);
}

// A single weight leaves the second F143Expanded scale at zero.
GemmDataType SiglipLinearPrecision::gemm_data_type(std::span<const float> weight) const noexcept {
  return data_type_for(*this, f143_scale_of_max(largest_finite_magnitude(weight)), false);
}

GemmDataType SiglipLinearPrecision::gemm_data_type(std::span<const std::span<const float>> weights) const noexcept {
  float largest = 0.0f;
  for (const auto& w : weights) largest = std::max(largest, largest_finite_magnitude(w));
  return data_type_for(*this, f143_scale_of_max(largest), true);
}

std::string SiglipLinearPrecision::debug() const {
  // Only F143Native has a field to show beyond its name.
  if (variant == Variant::F143Native) return fmt::format("F143Native {{ activation_scale: {} }}", activation_scale);
  return std::string(variant_name(variant));
}

std::string SiglipEncoderPrecision::debug() const {
  return fmt::format("SiglipEncoderPrecision {{ qkv: {}, attention_output: {}, mlp_up: {}, mlp_down: {} }}",
                     qkv.debug(), attention_output.debug(), mlp_up.debug(), mlp_down.debug());
}

namespace detail {

Result<void, DynError> unsupported_weight_type() {
  return unexpected(DynError::message("SigLIP weight serialization does not support this GEMM data type"));
}

}  // namespace detail

Result<void, DynError> push_named_layer_norm_affine(compiler::Schedule& schedule, HostTensorSet& host,
                                                    std::string name, std::uint16_t columns,
                                                    std::span<const RowShardPlacement> affine_shards,
                                                    std::span<const float> scale, std::span<const float> bias,
                                                    std::uint64_t resident_from) {
  // Both vectors must hold exactly one value per column.
  if (scale.size() != columns || bias.size() != columns)
    return unexpected(DynError::format("{} affine dimensions do not match {} columns", name, columns));

  std::vector<std::uint16_t> halves;
  for (const RowShardPlacement& shard : affine_shards) {
    // Affine row 0 is the scale and row 1 is the bias, and any higher row is refused. Bytes follow
    // shard order: a shard of rows 0 and 1 over 768 columns gives 1536 halves.
    for (unsigned row = shard.row_start; row < unsigned{shard.row_start} + shard.rows; ++row) {
      if (row > 1) return unexpected(DynError::format("layer norm affine row {} is outside scale/bias", row));
      const std::span<const float> values = row == 0 ? scale : bias;
      const std::size_t at = halves.size();
      halves.resize(at + values.size());
      f32_to_f16(values, std::span<std::uint16_t>(halves).subspan(at));
    }
  }
  // Each half is stored low byte first.
  std::vector<std::uint8_t> bytes(halves.size() * 2);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(halves[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(halves[i] >> 8);
  }
  IPU_TRY_VOID(host.push(row_shard_binding(std::move(name), 2, columns, affine_shards), std::move(bytes)));
  // Residency starts at resident_from and covers every affine shard.
  IPU_TRY_VOID(compiler::make_tensors_resident_since(schedule, resident_from, affine_shards));
  return {};
}

Result<void, DynError> push_layer_norm_affine(compiler::Schedule& schedule, HostTensorSet& host,
                                              const models::SiglipWeights& weights, std::size_t layer,
                                              std::string_view norm, std::uint16_t columns,
                                              std::span<const RowShardPlacement> affine_shards,
                                              std::uint64_t resident_from) {
  const std::string scale_name = IPU_TRY(weights.layer_name(layer, fmt::format("{}.weight", norm)));
  const std::vector<float> scale = IPU_TRY(weights.tensor_f32(scale_name));
  const std::string bias_name = IPU_TRY(weights.layer_name(layer, fmt::format("{}.bias", norm)));
  const std::vector<float> bias = IPU_TRY(weights.tensor_f32(bias_name));
  // The binding name is built from the zero-padded layer number, so layer 3 gives
  // "encoder_layer_03.<norm>.affine".
  return push_named_layer_norm_affine(schedule, host, fmt::format("encoder_layer_{:02}.{}.affine", layer, norm),
                                      columns, affine_shards, scale, bias, resident_from);
}

Result<std::vector<RowShardPlacement>, DynError> append_host_a16_matrix_in_arenas(
    compiler::Schedule& schedule, std::string name, std::span<const float> data, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t shard_rows, std::span<const compiler::MemoryArena> arenas,
    HostTensorSet& host) {
  // Columns must be whole 16-column panels, and the data must hold exactly rows times columns
  // values.
  if (columns == 0 || rows == 0 || columns % 16 != 0 || shard_rows == 0 || arenas.empty() ||
      data.size() != std::size_t{rows} * columns) {
    return unexpected(DynError::message("host A16 matrix has incompatible dimensions or data"));
  }

  // New tensor ids follow the largest id among the schedule's allocations.
  // The questions about the schedule are answered from its index: a graph
  // being built holds millions of allocations.
  compiler::TensorId next = 1;
  // When the largest id is the type's maximum, its successor would wrap. In the scan, that
  // allocation's a.tensor + 1 wraps to 0 and loses to the others, so the next id follows the
  // largest of the rest.
  if (const std::optional<compiler::TensorId> largest = compiler::largest_tensor_id(schedule)) {
    if (*largest != std::numeric_limits<compiler::TensorId>::max()) {
      next = std::max<compiler::TensorId>(next, *largest + 1);
    } else {  // its successor wraps to 0: the largest of the others counts
      for (const compiler::Allocation& a : schedule.allocations) next = std::max(next, a.tensor + 1);
    }
  }

  // Balanced shards: the first rows mod count hold one row more.
  const unsigned count = (unsigned{rows} + shard_rows - 1) / shard_rows;
  const unsigned base_rows = rows / count;
  const unsigned taller = rows % count;

  // Resident load and occupied memory of every tile.
  const std::uint16_t tiles = schedule.tiles;
  // Tile load starts from the bytes of permanent homes. The occupied intervals are taken from
  // phase 0 over the span from the lowest arena base to the highest limit.
  std::vector<std::uint64_t> load = compiler::permanent_home_bytes(schedule);
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t hi = 0;
  for (const compiler::MemoryArena& arena : arenas) {
    lo = std::min(lo, arena.base);
    hi = std::max(hi, arena.limit);
  }
  compiler::TileIntervals occupied = compiler::occupied_intervals_from_phase(schedule, 0, lo, hi);

  // Every shard is placed before the schedule changes, so that a failure
  // leaves it as it was.
  std::vector<RowShardPlacement> shards;
  std::vector<compiler::Allocation> allocations;
  shards.reserve(count);
  allocations.reserve(count);
  unsigned row_start = 0;
  for (unsigned k = 0; k < count; ++k) {
    const unsigned shard_height = base_rows + (k < taller ? 1u : 0u);
    // Each shard stores shard_height·columns FP16 values; the count is checked to fit 32 bits.
    const std::uint32_t bytes = IPU_TRY(checked_cast<std::uint32_t>(std::uint64_t{shard_height} * columns * 2));
    std::optional<std::uint16_t> chosen;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      if (chosen && load[tile] >= load[*chosen]) continue;  // cannot win: ties keep the lower tile
      // The trial runs on a copy, so probing a tile leaves its real occupancy unchanged.
      compiler::IntervalList trial = occupied[tile];
      if (compiler::allocate_from_occupied_arenas(trial, bytes, arenas, 8)) chosen = tile;
    }
    if (!chosen) return unexpected(DynError::format("no tile can hold {} bytes for host matrix {}", bytes, name));
    // Repeats the trial allocation on the chosen tile's real intervals to claim the address.
    const std::uint32_t address = IPU_TRY(compiler::allocate_from_occupied_arenas(occupied[*chosen], bytes, arenas, 8));
    // The load grows by each placed shard, so later shards go to other tiles.
    load[*chosen] += bytes;
    shards.push_back(RowShardPlacement{.tensor = next,
                                       .address = address,
                                       .tile = *chosen,
                                       .row_start = static_cast<std::uint16_t>(row_start),
                                       .rows = static_cast<std::uint16_t>(shard_height),
                                       .columns = columns});
    // Each shard is a home allocation from phase 0 with an open end.
    allocations.push_back(compiler::Allocation{.kind = compiler::AllocationKind::home(),
                                               .tensor = next,
                                               .start = 0,
                                               .end = compiler::kOpenEnd,
                                               .address = address,
                                               .bytes = bytes,
                                               .tile = *chosen});
    ++next;
    row_start += shard_height;
  }

  // A16 bytes: per shard, 16-column panels left to right, each row of the
  // panel's 16 values in turn (layout kind 1 with the shard's rows). Written
  // here rather than by the block encoders, whose element index is 16-bit: a
  // shard may hold more than 65,535 values (12 rows of 5,504 columns do) and
  // still fit a tile.
  std::vector<std::uint8_t> bytes(std::size_t{rows} * columns * 2);
  std::uint8_t* out = bytes.data();
  for (const RowShardPlacement& shard : shards) {
    for (std::size_t panel = 0; panel < columns / 16u; ++panel) {
      for (std::size_t r = shard.row_start; r < std::size_t{shard.row_start} + shard.rows; ++r) {
        detail::encode_f16(data.data() + r * columns + panel * 16, 16, out);
        out += 32;
      }
    }
  }
  package::Binding binding = row_shard_binding(std::move(name), rows, columns, shards);
  // The schedule is changed only after the push succeeds, so a failed push leaves it unchanged.
  IPU_TRY_VOID(host.push_input(std::move(binding), std::move(bytes)));

  schedule.allocations.insert(schedule.allocations.end(), allocations.begin(), allocations.end());
  return shards;
}

Result<std::vector<RowShardPlacement>, DynError> append_host_a16_matrix(compiler::Schedule& schedule, std::string name,
                                                                        std::span<const float> data, std::uint16_t rows,
                                                                        std::uint16_t columns, std::uint16_t shard_rows,
                                                                        std::uint32_t arena_start,
                                                                        std::uint32_t arena_end, HostTensorSet& host) {
  // A single High-placement arena from arena_start to arena_end.
  const compiler::MemoryArena arena{arena_start, arena_end, compiler::MemoryPlacement::High};
  return append_host_a16_matrix_in_arenas(schedule, std::move(name), data, rows, columns, shard_rows,
                                          std::span<const compiler::MemoryArena>(&arena, 1), host);
}

}  // namespace ipu::runtime
