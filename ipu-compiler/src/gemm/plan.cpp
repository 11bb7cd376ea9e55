// The blocked GEMM plan: validation, resident block homes, and the waves of
// operand gathers, kernel calls and output stores.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "build_helpers.hpp"
#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {
namespace {

using namespace gemm_detail;

// The smallest height validate accepts for the shorter row blocks of a balanced split.
constexpr std::uint16_t kMinRowBlockRows = 12;

// b must be nonzero; ceil_div(100, 48) is 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Block counts, sizes and tensor-id ranges of a validated spec.
struct Geometry {
  std::uint64_t row_blocks = 0;    // nR
  std::uint64_t inner_blocks = 0;  // nK
  std::uint64_t column_blocks = 0; // nC
  std::uint64_t base = 0;          // rows of a small row block
  std::uint64_t extra = 0;         // number of large row blocks
  std::uint64_t max_rows = 0;      // rows of the tallest row block
  std::uint64_t left_bytes_max = 0;
  std::uint64_t weight_bytes = 0;
  // One row of an output block, column_block elements of the output size.
  std::uint64_t row_bytes = 0;  // one output row of a block
  // The left block and weight block of one inner block, staged back to back and rounded up to 32
  // bytes.
  std::uint64_t slot = 0;       // exchange-window bytes of one staged operand pair
  // The number of inner blocks staged in one exchange, bounded by how many slots fit in 0x8000
  // bytes; a 4096-byte slot allows 8.
  std::uint64_t steps = 0;      // inner blocks per step group (S)
  // The F16F8W expansion scratch, placed after the accumulator in the interleaved element; zero
  // for the other kinds.
  std::uint32_t scratch_address = 0;
  std::uint64_t scratch_bytes = 0;
  // Tensor id bases.
  std::uint64_t left_count = 0, right_count = 0, output_count = 0;

  // The first extra row blocks get one more row: 100 rows in 3 blocks give base 33 and extra 1, so
  // 34, 33, 33.
  std::uint64_t block_rows(std::uint64_t r) const { return r < extra ? base + 1 : base; }
  // With the same split, the row starts are 0, 34 and 67.
  std::uint64_t row_start(std::uint64_t r) const { return r * base + std::min(r, extra); }
  // The ids form consecutive ranges of left, right, output, accumulator and scratch blocks, then
  // two piece ids per output block; with 6 left, 4 right and 6 output blocks, outputs are 10 to
  // 15, accumulators 16 to 21, scratch 22 to 27 and pieces start at 28.
  TensorId left_id(std::uint64_t r, std::uint64_t k) const { return r * inner_blocks + k; }
  TensorId right_id(std::uint64_t k, std::uint64_t c) const { return left_count + k * column_blocks + c; }
  TensorId output_id(std::uint64_t b) const { return left_count + right_count + b; }
  TensorId accumulator_id(std::uint64_t b) const { return left_count + right_count + output_count + b; }
  TensorId scratch_id(std::uint64_t b) const { return left_count + right_count + 2 * output_count + b; }
  TensorId piece_id(std::uint64_t b, std::uint64_t p) const {
    return left_count + right_count + 3 * output_count + 2 * b + p;
  }
};

// Checks the spec and derives its geometry; every later index and address relies on these checks
// having passed.
Result<Geometry, CompileError> validate(const BlockedGemmSpec& spec) {
  const GemmDataType& type = spec.data_type;
  const bool f32 = type.kind == GemmKind::F32;
  const std::uint16_t divisor = type.inner_block_divisor();
  const bool column_block_ok =
      f32 ? spec.column_block == 64 : (spec.column_block == 32 || spec.column_block == 64 || spec.column_block == 128);
  // Zero sizes, unsupported column blocks and uneven divisions are all reported with the same
  // message.
  if (spec.rows == 0 || spec.inner == 0 || spec.columns == 0 || !column_block_ok || spec.inner_block == 0 ||
      spec.inner_block % divisor != 0 || spec.columns % spec.column_block != 0 ||
      spec.inner % spec.inner_block != 0 || spec.window_start >= spec.window_end) {
    return unexpected(graph_error(
        fmt::format("blocked GEMM requires a supported column block and inner blocks divisible by {}", divisor)));
  }
  if (type.kind == GemmKind::F8) {
    // Validates the same exponent sum that the plan later packs into six bits for each native FP8
    // kernel call.
    const int product = int{type.activation_scale} + int{type.weight_scale};
    if (product < -32 || product > 31) {
      return unexpected(graph_error("native FP8 GEMM product scale is outside the hardware's signed six-bit range"));
    }
  }
  // A zero bound would leave no rows for any row block.
  if (spec.max_row_block_rows == 0) {
    return unexpected(graph_error("blocked GEMM requires a row-block bound of at least one row"));
  }
  Geometry g;
  // Balanced split: 100 rows with a bound of 48 give 3 row blocks, base 33, extra 1 and a tallest
  // block of 34 rows.
  g.row_blocks = ceil_div(spec.rows, spec.max_row_block_rows);
  g.base = spec.rows / g.row_blocks;
  g.extra = spec.rows % g.row_blocks;
  g.max_rows = g.base + (g.extra > 0 ? 1 : 0);
  if (g.base < kMinRowBlockRows) {
    return unexpected(graph_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", kMinRowBlockRows)));
  }
  g.inner_blocks = spec.inner / spec.inner_block;
  g.column_blocks = spec.columns / spec.column_block;
  g.weight_bytes = std::uint64_t{spec.column_block} * spec.inner_block * type.right_element_bytes();
  // A weight block moves in one transfer, so it must fit in one.
  if (g.weight_bytes > kMaxTransferBytes) {
    return unexpected(graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.weight_bytes)));
  }
  g.left_bytes_max = std::uint64_t{spec.inner_block} * g.max_rows * type.left_element_bytes();
  if (g.left_bytes_max > 0xFFFFFFFFull) return unexpected(memory_error("GEMM left block size overflow"));
  // The pair is the largest left block plus one weight block; the slot is that pair rounded up to
  // 32 bytes.
  const std::uint64_t pair = g.left_bytes_max + g.weight_bytes;
  if (pair > 0xFFFFFFFFull) return unexpected(memory_error("GEMM exchange slot overflow"));
  g.slot = round_up(pair, 32);
  g.steps = std::min<std::uint64_t>(g.inner_blocks, 0x8000 / g.slot);
  // The exchange slots are sized by this pair, but the resident window is only checked to hold one
  // pair here.
  if (spec.window_start + pair > 0xFFFFFFFFull) return unexpected(memory_error("GEMM per-tile data address overflow"));
  if (g.steps == 0) return unexpected(memory_error("one GEMM operand pair and its scratch do not fit on a tile"));

  g.row_bytes = std::uint64_t{spec.column_block} * type.output_element_bytes();
  // The accumulator starts at the beginning of the interleaved element and takes the tallest
  // block's rows.
  const std::uint64_t accumulator_end = kInterleavedStart + g.max_rows * g.row_bytes;
  std::uint64_t element_end = accumulator_end;
  if (type.kind == GemmKind::F16F8W) {
    const std::uint64_t scratch = round_up(accumulator_end, 32);
    g.scratch_address = static_cast<std::uint32_t>(scratch);
    // The scratch takes two bytes per weight element, starting at the first 32-byte boundary after
    // the accumulator.
    g.scratch_bytes = std::uint64_t{spec.column_block} * spec.inner_block * 2;
    element_end = scratch + g.scratch_bytes;
  }
  const std::uint64_t span_end = spec.window_start + pair;
  // The window must start on 32 bytes, hold one pair, and lie wholly above the accumulator or
  // wholly below the element; the element must also hold the accumulator and scratch.
  if (spec.window_start % 32 != 0 || span_end > spec.window_end || element_end > kInterleavedEnd ||
      !(spec.window_start >= accumulator_end || span_end <= kInterleavedStart)) {
    return unexpected(memory_error("GEMM operands do not fit their required IPU21 memory elements"));
  }
  g.left_count = g.row_blocks * g.inner_blocks;
  g.right_count = g.inner_blocks * g.column_blocks;
  g.output_count = g.row_blocks * g.column_blocks;
  return g;
}

// Per-tile cursors of the resident window and the storage-tile choice. The
// tiles are also kept ordered by (cursor, tile), so that the lowest cursor is
// found without scanning every tile: only excluded tiles are stepped over.
class ResidentPlacer {
 public:
  // Every tile starts with its cursor at the window start.
  ResidentPlacer(std::uint16_t tiles, std::uint32_t window_start)
      : cursors_(tiles, window_start), excluded_stamp_(tiles, 0) {
    for (std::uint16_t t = 0; t < tiles; ++t) by_cursor_.emplace(window_start, t);
  }

  // Marks the tiles that compute an output reading the block being placed.
  void begin_block() { ++stamp_; }
  void exclude(std::uint64_t tile) { excluded_stamp_[tile] = stamp_; }

  // The candidate with the lowest cursor among (id + i) mod tiles that are
  // not excluded, ties to the first met from id mod tiles on; with every
  // tile excluded, the lowest cursor, ties to the lowest tile.
  std::uint16_t storage_tile(TensorId id) const {
    // Tie-breaking starts from id mod tiles: with 4 tiles all at one cursor, id 6 starts at tile
    // 2, takes tile 3 if 2 is excluded, and wraps to tile 0 if 3 is excluded too.
    const auto first = static_cast<std::uint16_t>(id % cursors_.size());
    // Walks the (cursor, tile) order past excluded tiles to the lowest cursor any candidate has.
    auto lowest = by_cursor_.begin();
    while (lowest != by_cursor_.end() && excluded(lowest->second)) ++lowest;
    if (lowest == by_cursor_.end()) return by_cursor_.begin()->second;
    const std::uint64_t cursor = lowest->first;
    for (auto it = by_cursor_.lower_bound({cursor, first}); it != by_cursor_.end() && it->first == cursor; ++it) {
      if (!excluded(it->second)) return it->second;
    }
    // Wrapped around: the lowest tile number before `first` on that cursor,
    // which exists since `lowest` is one.
    for (auto it = by_cursor_.lower_bound({cursor, 0}); it->second < first; ++it) {
      // The set is ordered by tile within a cursor, so this yields the lowest allowed tile below
      // first.
      if (!excluded(it->second)) return it->second;
    }
    return lowest->second;
  }

  // Places a block at the tile's cursor and moves the cursor past it; the old set entry is erased
  // before the cursor changes, since it is found by the old value.
  Result<std::uint32_t, CompileError> place(std::uint16_t tile, std::uint64_t bytes) {
    const std::uint64_t address = cursors_[tile];
    if (address + bytes > 0xFFFFFFFFull) return unexpected(memory_error("GEMM data address overflow"));
    by_cursor_.erase({address, tile});
    cursors_[tile] = address + bytes;
    by_cursor_.emplace(address + bytes, tile);
    return static_cast<std::uint32_t>(address);
  }

  // The window end is checked once after every block is placed, so cursors may pass it while
  // placement runs.
  Result<void, CompileError> check_window(std::uint32_t window_end) const {
    for (std::size_t t = 0; t < cursors_.size(); ++t) {
      if (cursors_[t] > window_end) {
        return unexpected(memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", t,
                                                   cursors_[t], window_end)));
      }
    }
    return {};
  }

 private:
  bool excluded(std::uint16_t tile) const { return excluded_stamp_[tile] == stamp_; }

  // The next free address of each tile's resident window, kept 64-bit so that place can detect
  // 32-bit overflow.
  std::vector<std::uint64_t> cursors_;
  // The same cursors keyed as (cursor, tile) for ordered lookup; each tile has exactly one entry.
  std::set<std::pair<std::uint64_t, std::uint16_t>> by_cursor_;
  // A tile is excluded when its stamp equals the current stamp.
  std::vector<std::uint64_t> excluded_stamp_;
  std::uint64_t stamp_ = 0;
};

std::string dec(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// Validation runs first, so the geometry below may assume a well-formed spec.
Result<BlockedGemmPlan, CompileError> plan_blocked_gemm(const BlockedGemmSpec& spec) {
  const Geometry g = IPU_TRY(validate(spec));
  // Every tile number below is reduced modulo the tile count.
  if (spec.tiles == 0) return unexpected(graph_error("GEMM has no operand storage tile"));
  const std::uint64_t tiles = spec.tiles;
  const GemmDataType type = spec.data_type;
  const std::uint64_t nR = g.row_blocks, nK = g.inner_blocks, nC = g.column_blocks;
  const std::uint64_t Z = spec.inner_block, Y = spec.column_block;

  BlockedGemmPlan plan;
  plan.schedule.tiles = spec.tiles;
  auto& allocations = plan.schedule.allocations;
  // Homes, accumulators, at most two staged operands per inner block and
  // output block, expansion scratch per step group, three per store piece.
  const std::uint64_t step_groups = ceil_div(g.inner_blocks, g.steps);
  // A capacity estimate only; each wave adds accumulators, staged operands, scratch and three
  // allocations for each store piece.
  allocations.reserve(g.left_count + g.right_count + g.output_count * (2 + 2 * g.inner_blocks + 6) +
                      (type.kind == GemmKind::F16F8W ? g.output_count * step_groups : 0));
  plan.left_blocks.reserve(g.left_count);
  plan.right_blocks.reserve(g.right_count);
  plan.output_blocks.reserve(g.output_count);

  // Resident homes: left, right, then output blocks.
  ResidentPlacer placer(spec.tiles, spec.window_start);
  for (std::uint64_t r = 0; r < nR; ++r) {
    for (std::uint64_t k = 0; k < nK; ++k) {
      const TensorId id = g.left_id(r, k);
      placer.begin_block();
      // Left block (r, k) is kept off the tiles that compute output blocks of row r, output block
      // b being computed on tile b mod tiles.
      for (std::uint64_t c = 0; c < nC; ++c) placer.exclude((r * nC + c) % tiles);
      const std::uint16_t tile = placer.storage_tile(id);
      const std::uint64_t rows = g.block_rows(r);
      const std::uint64_t bytes = rows * Z * type.left_element_bytes();
      const std::uint32_t address = IPU_TRY(placer.place(tile, bytes));
      plan.left_blocks.push_back(BlockPlacement{id, address, tile, static_cast<std::uint16_t>(r),
                                                static_cast<std::uint16_t>(k),
                                                static_cast<std::uint16_t>(g.row_start(r)),
                                                static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(k * Z),
                                                static_cast<std::uint16_t>(Z)});
      // Resident homes live from phase 0 to the open end.
      allocations.push_back(home(id, tile, address, static_cast<std::uint32_t>(bytes), 0, kOpenEnd));
    }
  }
  for (std::uint64_t k = 0; k < nK; ++k) {
    for (std::uint64_t c = 0; c < nC; ++c) {
      const TensorId id = g.right_id(k, c);
      placer.begin_block();
      // A weight block is likewise kept off the tiles that compute column c.
      for (std::uint64_t r = 0; r < nR; ++r) placer.exclude((r * nC + c) % tiles);
      const std::uint16_t tile = placer.storage_tile(id);
      const std::uint32_t address = IPU_TRY(placer.place(tile, g.weight_bytes));
      plan.right_blocks.push_back(BlockPlacement{id, address, tile, static_cast<std::uint16_t>(k),
                                                 static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(k * Z),
                                                 static_cast<std::uint16_t>(Z), static_cast<std::uint16_t>(c * Y),
                                                 static_cast<std::uint16_t>(Y)});
      allocations.push_back(home(id, tile, address, static_cast<std::uint32_t>(g.weight_bytes), 0, kOpenEnd));
    }
  }
  for (std::uint64_t r = 0; r < nR; ++r) {
    for (std::uint64_t c = 0; c < nC; ++c) {
      const std::uint64_t b = r * nC + c;
      const TensorId id = g.output_id(b);
      // Every finished block moves to the tile after the one computing it.
      const auto tile = static_cast<std::uint16_t>((b + 1) % tiles);
      const std::uint64_t rows = g.block_rows(r);
      const std::uint64_t bytes = rows * g.row_bytes;
      const std::uint32_t address = IPU_TRY(placer.place(tile, bytes));
      plan.output_blocks.push_back(BlockPlacement{id, address, tile, static_cast<std::uint16_t>(r),
                                                  static_cast<std::uint16_t>(c),
                                                  static_cast<std::uint16_t>(g.row_start(r)),
                                                  static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(c * Y),
                                                  static_cast<std::uint16_t>(Y)});
      allocations.push_back(home(id, tile, address, static_cast<std::uint32_t>(bytes), 0, kOpenEnd));
    }
  }
  // Fails if any tile's resident data runs past the window end.
  IPU_TRY_VOID(placer.check_window(spec.window_end));

  // Waves of `tiles` output blocks; block b of a wave is computed on its slot.
  const std::uint64_t outputs = g.output_count;
  // 6 output blocks on 4 tiles give 2 waves, the second with 2 slots.
  const std::uint64_t waves = ceil_div(outputs, tiles);
  const std::uint64_t groups = ceil_div(nK, g.steps);
  // Each step group takes an exchange and a compute phase, then the wave ends with a store
  // exchange and a copy phase; the store phase is P + 2 * groups.
  const std::uint64_t phases_per_wave = 2 * groups + 2;
  // The rows of one store piece, as many as fit one transfer.
  const std::uint64_t piece_rows = kMaxTransferBytes / g.row_bytes;
  const std::uint32_t weight_bytes = static_cast<std::uint32_t>(g.weight_bytes);
  auto& phases = plan.schedule.phases;
  phases.reserve(waves * phases_per_wave);

  for (std::uint64_t w = 0; w < waves; ++w) {
    const std::uint64_t first = w * tiles;
    const std::uint64_t slots = std::min(tiles, outputs - first);
    const std::uint64_t P = w * phases_per_wave;
    for (std::uint64_t j = 0; j < slots; ++j) {
      const std::uint64_t b = first + j;
      const std::uint64_t rows = g.block_rows(b / nC);
      // The accumulator sits on slot tile j from the wave's first phase through the store phase.
      allocations.push_back(home(g.accumulator_id(b), static_cast<std::uint16_t>(j), kInterleavedStart,
                                 static_cast<std::uint32_t>(rows * g.row_bytes), P, P + 2 * groups + 1));
    }
    for (std::uint64_t group = 0; group < groups; ++group) {
      const std::uint64_t k0 = group * g.steps;
      const std::uint64_t k1 = std::min(nK, k0 + g.steps);
      const std::uint64_t E = P + 2 * group;
      const std::uint64_t F = E + 1;
      ExchangePhase exchange;
      exchange.transfers.reserve(2 * (k1 - k0) * slots);
      for (std::uint64_t k = k0; k < k1; ++k) {
        // Each inner block of a group has its own slot; with a 4096-byte slot and a 3000-byte
        // largest left block, the second block's left operand is at W + 4096 and its weight at W +
        // 7096.
        const auto left_slot = static_cast<std::uint32_t>(kExchangeWindowStart + (k - k0) * g.slot);
        const auto right_slot =
            static_cast<std::uint32_t>(kExchangeWindowStart + g.left_bytes_max + (k - k0) * g.slot);
        for (std::uint64_t j = 0; j < slots; ++j) {
          const std::uint64_t b = first + j;
          const auto tile = static_cast<std::uint16_t>(j);
          const BlockPlacement& left = plan.left_blocks[b / nC * nK + k];
          // An operand already on the computing tile is read in place, so it gets no transfer or
          // staging.
          if (left.tile != tile) {
            const std::uint32_t bytes = std::uint32_t{left.rows} * static_cast<std::uint32_t>(Z) * type.left_element_bytes();
            exchange.transfers.push_back(ExchangeTransfer{std::nullopt, left.tensor, bytes, left.tile, tile});
            // The staging copy is on the computing tile, at the slot, from the exchange phase to
            // the compute phase.
            allocations.push_back(staging(left.tensor, E, tile, left_slot, bytes, E, F));
          }
          const BlockPlacement& right = plan.right_blocks[k * nC + b % nC];
          if (right.tile != tile) {
            exchange.transfers.push_back(ExchangeTransfer{std::nullopt, right.tensor, weight_bytes, right.tile, tile});
            allocations.push_back(staging(right.tensor, E, tile, right_slot, weight_bytes, E, F));
          }
        }
      }
      phases.emplace_back(std::move(exchange));

      if (type.kind == GemmKind::F16F8W) {
        for (std::uint64_t j = 0; j < slots; ++j) {
          // One scratch per slot for the whole group: each expansion overwrites it just before the
          // GEMM call that reads it.
          allocations.push_back(home(g.scratch_id(first + j), static_cast<std::uint16_t>(j), g.scratch_address,
                                     static_cast<std::uint32_t>(g.scratch_bytes), F, F));
        }
      }
      ComputePhase compute;
      compute.operation_id = F;
      compute.commands.reserve((k1 - k0) * slots * (type.kind == GemmKind::F16F8W ? 2 : 1));
      for (std::uint64_t k = k0; k < k1; ++k) {
        for (std::uint64_t j = 0; j < slots; ++j) {
          const std::uint64_t b = first + j;
          const std::uint64_t r = b / nC, c = b % nC;
          const auto tile = static_cast<std::uint16_t>(j);
          const BlockPlacement& left = plan.left_blocks[r * nK + k];
          const BlockPlacement& right = plan.right_blocks[k * nC + c];
          const std::uint64_t rows = g.block_rows(r);
          TensorId weight_input = right.tensor;
          if (type.kind == GemmKind::F16F8W) {
            KernelCommand expand;
            expand.inputs = {right.tensor, right.tensor};
            // The arguments are the element count Y * Z and a scale byte.
            expand.args = {static_cast<std::uint32_t>(Y * Z), std::uint32_t{static_cast<std::uint8_t>(type.activation_scale)}};
            expand.key.kernel = "expand_f8_f143_to_f16";
            expand.key.role = "weight-expansion";
            if (spec.profile_metadata) {
              expand.key.shape = {Z, Y};
              expand.metadata = {{"label", "expand FP8 weights to FP16"},
                                 {"wave", dec(w)},
                                 {"inner_block", dec(k)},
                                 {"bytes", dec(g.scratch_bytes)}};
            }
            expand.alignment = 4;
            expand.worker_count = 6;
            expand.output = g.scratch_id(b);
            expand.tile = tile;
            compute.commands.push_back(std::move(expand));
            weight_input = g.scratch_id(b);
          }
          KernelCommand gemm;
          gemm.inputs = {left.tensor, weight_input};
          if (type.kind == GemmKind::F8) {
            // Native FP8 calls carry the exponent sum masked to six bits, the same sum validate
            // checked.
            gemm.args = {static_cast<std::uint32_t>(int{type.activation_scale} + int{type.weight_scale}) & 0x3F};
          }
          // The first inner block uses the init kernel; blocks of base height use the small-row
          // kernel, so with base 33 a 34-row block uses the large one.
          gemm.key.kernel = std::string(GemmDataType::kernel_operation(type, k == 0, rows == g.base));
          gemm.key.role = "blocked-gemm";
          gemm.key.shape = {rows, Z, Y};
          if (spec.profile_metadata) {
            gemm.metadata = {{"label", fmt::format("GEMM block ({}, {}) inner block {}", r, c, k)},
                             {"wave", dec(w)},
                             {"output_block_row", dec(r)},
                             {"output_block_column", dec(c)},
                             {"inner_block", dec(k)},
                             {"row_start", dec(g.row_start(r))},
                             {"rows", dec(rows)},
                             {"output_bytes", dec(rows * g.row_bytes)},
                             {"block_dimension", dec(Y)},
                             {"inner_block_dimension", dec(Z)}};
          }
          gemm.alignment = 32;
          gemm.worker_count = 6;
          gemm.output = g.accumulator_id(b);
          gemm.tile = tile;
          compute.commands.push_back(std::move(gemm));
        }
      }
      phases.emplace_back(std::move(compute));
    }

    // Store: each accumulator goes to its block's home in at most two pieces.
    const std::uint64_t S = P + 2 * groups;
    ExchangePhase store;
    ComputePhase copy;
    copy.operation_id = S + 1;
    for (std::uint64_t j = 0; j < slots; ++j) {
      const std::uint64_t b = first + j;
      const BlockPlacement& out = plan.output_blocks[b];
      const std::uint64_t rows = out.rows;
      // Pieces of piece_rows rows: if piece_rows were 20, a 34-row block would split into 20 and
      // 14 rows at byte offsets 0 and 20 * row_bytes.
      for (std::uint64_t p = 0, o = 0; o < rows; ++p, o += piece_rows) {
        const std::uint64_t n = std::min(piece_rows, rows - o);
        const auto bytes = static_cast<std::uint32_t>(n * g.row_bytes);
        const auto offset = static_cast<std::uint32_t>(o * g.row_bytes);
        const TensorId piece = g.piece_id(b, p);
        const auto tile = static_cast<std::uint16_t>(j);
        // The piece starts as a slice of the accumulator, is staged in the destination's exchange
        // window during the store, then aliases its place in the output block's home.
        allocations.push_back(home(piece, tile, kInterleavedStart + offset, bytes, S, S));
        allocations.push_back(staging(piece, S, out.tile, kExchangeWindowStart + offset, bytes, S, S + 1));
        allocations.push_back(home_alias(piece, out.tensor, out.tile, out.address + offset, bytes, S + 1, S + 2));
        store.transfers.push_back(ExchangeTransfer{std::nullopt, piece, bytes, tile, out.tile});

        // The copy moves 8-byte words, with the worker split given as words / 6 and words % 6.
        const std::uint32_t words = bytes / 8;
        KernelCommand command;
        command.inputs = {piece, piece};
        command.args = {words, words / 6, words % 6};
        command.key.kernel = "copy_u64";
        if (spec.profile_metadata) {
          command.key.shape = {words};
          command.key.role = fmt::format("output-wave-{}-rows-{}..{}", w, o, o + n);
          command.metadata = {{"label", fmt::format("store GEMM block ({}, {}) rows {}..{}", out.block_row,
                                                    out.block_column, o, o + n)},
                              {"wave", dec(w)},
                              {"output_block_row", dec(out.block_row)},
                              {"output_block_column", dec(out.block_column)},
                              {"row_start", dec(out.row_start + o)},
                              {"rows", dec(n)},
                              {"bytes", dec(bytes)}};
        } else {
          command.key.role = "gemm-output";
        }
        command.alignment = 8;
        command.worker_count = 6;
        command.output = piece;
        // The copy runs on the destination tile, from the staged piece into the block's home.
        command.tile = out.tile;
        copy.commands.push_back(std::move(command));
      }
    }
    // The store exchange comes before the copy, so each piece has arrived before it is copied.
    phases.emplace_back(std::move(store));
    phases.emplace_back(std::move(copy));
  }
  return plan;
}

// Shifts every tensor id, including alias sources, by offset; on overflow it stops, and ids
// already shifted stay shifted.
Result<void, CompileError> remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t offset) {
  const auto shift = [offset](TensorId& id) -> Result<void, CompileError> {
    // This test fails before the sum would pass the largest TensorId.
    if (id > std::numeric_limits<TensorId>::max() - offset) return unexpected(graph_error("GEMM tensor ID overflow"));
    id += offset;
    return {};
  };
  for (auto* list : {&plan.left_blocks, &plan.right_blocks, &plan.output_blocks}) {
    for (BlockPlacement& block : *list) IPU_TRY_VOID(shift(block.tensor));
  }
  for (Allocation& allocation : plan.schedule.allocations) {
    IPU_TRY_VOID(shift(allocation.tensor));
    // An alias's payload is its source tensor id, so it moves with the ids.
    if (allocation.kind.is_home_alias()) IPU_TRY_VOID(shift(allocation.kind.payload));
  }
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (ExchangeTransfer& transfer : exchange->transfers) IPU_TRY_VOID(shift(transfer.tensor));
    } else if (auto* compute = phase.compute()) {
      for (KernelCommand& command : compute->commands) {
        for (TensorId& input : command.inputs) IPU_TRY_VOID(shift(input));
        IPU_TRY_VOID(shift(command.output));
      }
    }
  }
  return {};
}

// Collects the tensor ids of the blocks; repeated ids appear once.
std::set<TensorId> block_tensor_set(const std::vector<BlockPlacement>& blocks) {
  std::set<TensorId> ids;
  for (const BlockPlacement& block : blocks) ids.insert(block.tensor);
  return ids;
}

}  // namespace ipu::compiler
