// The flash-attention planner: query tasks one per tile, key/value blocks
// resident on task tiles, and per step an exchange of the step's key and
// value blocks followed by the QK, softmax, PV and merge commands of every
// task; a final phase converts each task's FP32 accumulator to FP16.
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../internal.hpp"
#include "ipu/compiler/attention.hpp"

namespace ipu::compiler {
namespace {

// Plans a flash attention on its own. Each (batch, head, query block) becomes a task on its own
// tile, and key rows are cut into blocks that fit one exchange transfer. Every buffer is
// bump-allocated per tile from the configured arena except the score buffer, which sits at
// kScoreAddress. Each step's exchange brings that step's key and value blocks to the task tiles
// lacking them, and its compute phase runs QK, softmax, PV and merge per block; a last phase
// converts the FP32 accumulators to FP16. Task i owns IDs 5i to 5i + 4 and blocks follow, until
// remap_attention_tensors shifts them.
constexpr std::uint32_t kScoreAddress = 0x80000;
constexpr std::uint32_t kScoreLimit = 0x8000;
constexpr std::uint32_t kExchangeWindowBytes = 32768;

constexpr std::uint32_t pad16(std::uint32_t value) { return (value + 15U) & ~15U; }
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1U) / b; }

CompileError graph(std::string text) { return CompileError::graph(std::move(text)); }
CompileError memory(std::string text) { return CompileError::memory(std::move(text)); }

// The automatic query block height: among the heights that fit the tiles,
// prefer the fewest rows per task in groups of 6, then an even split, then
// the fewest blocks; the smaller height on equal keys.
Result<std::uint32_t, CompileError> automatic_query_block_rows(std::uint32_t q, std::uint64_t bh,
                                                               std::uint32_t tiles) {
  // first is the smallest height whose blocks, counted over every batch/head, fit the tiles. If
  // none below q fits, first stays q, meaning one block per batch/head.
  std::uint32_t first = q;
  for (std::uint32_t h = 1; h < q; ++h) {
    if (bh * ceil_div(q, h) <= tiles) {
      first = h;
      break;
    }
  }
  if (first == q && bh > tiles) {
    return unexpected(graph(fmt::format("attention needs at least {} tiles, one for each batch/head", bh)));
  }
  std::tuple<std::uint64_t, std::uint32_t, std::uint64_t> best_key{};
  std::uint64_t best_blocks = 0;
  // For example, q = 100, bh = 8 and tiles = 32 give first = 25. Height 25 makes 4 blocks with key
  // (5, 0, 4), which beats height 34 (3 blocks, key (6, 1, 3)) and height 50 (2 blocks, key (9, 0,
  // 2)).
  for (std::uint32_t h = first; h <= q; ++h) {
    const std::uint64_t nb = ceil_div(q, h);
    const std::uint64_t m = ceil_div(q, nb);
    const std::tuple<std::uint64_t, std::uint32_t, std::uint64_t> key{ceil_div(m, 6), q % nb != 0 ? 1U : 0U, nb};
    if (h == first || key < best_key) {
      best_key = key;
      best_blocks = nb;
    }
  }
  // The height is recomputed from the winning block count, so it is the balanced block size:
  // heights 25 to 33 all give 4 blocks and return 25.
  return static_cast<std::uint32_t>(ceil_div(q, best_blocks));
}

// Only rows equal to the largest count as large; any shorter task or block uses the small kernel
// variant.
const char* size_class(std::uint16_t rows, std::uint16_t largest) { return rows == largest ? "large" : "small"; }

// label is inserted first, so emplace would keep it even if a number were also named label.
std::map<std::string, std::string> fields(std::initializer_list<std::pair<const char*, std::uint64_t>> numbers,
                                          std::string_view label) {
  std::map<std::string, std::string> out{{"label", std::string(label)}};
  for (const auto& [key, value] : numbers) out.emplace(key, fmt::to_string(value));
  return out;
}

// Every attention command shares alignment 8 and 6 workers; only the kernel, inputs, shape, role,
// output, metadata and tile vary.
KernelCommand attention_command(std::string kernel, std::vector<TensorId> inputs, std::vector<std::uint64_t> shape,
                                std::string role, TensorId output, std::map<std::string, std::string> metadata,
                                std::uint16_t tile) {
  KernelCommand command;
  command.inputs = std::move(inputs);
  command.key = SpecializationKey{std::move(shape), std::move(kernel), std::move(role)};
  command.alignment = 8;
  command.worker_count = 6;
  command.output = output;
  command.metadata = std::move(metadata);
  command.tile = tile;
  return command;
}

}  // namespace

Result<FlashAttentionPlan, CompileError> plan_flash_attention(const FlashAttentionConfig& config) {
  // An explicit query_rows must be at least 6, arena_start must be 8-byte aligned, and hidden_size
  // must divide evenly into heads.
  if (config.batch == 0 || config.key_rows == 0 || config.hidden_size == 0 || config.heads == 0 ||
      config.tiles == 0 || (config.query_rows != 0 && config.query_rows < 6) ||
      config.hidden_size % config.heads != 0 || config.arena_start >= config.arena_end ||
      config.arena_start % 8 != 0) {
    return unexpected(graph("flash attention requires non-zero dimensions, integral heads, and aligned memory"));
  }
  const std::uint32_t q = config.query_rows == 0 ? config.key_rows : config.query_rows;
  const std::uint32_t kr = config.key_rows;
  const std::uint64_t bh = std::uint64_t{config.batch} * config.heads;
  const std::uint32_t hd = config.hidden_size / config.heads;
  if (hd % 2 != 0) return unexpected(graph("FP16 attention finalization requires an even head dimension"));

  // Query blocking.
  std::uint32_t qbr = 0;
  if (config.query_block_rows != 0) {
    // An explicit block height is clamped to q but is still checked against the tile count below.
    qbr = std::min<std::uint32_t>(q, config.query_block_rows);
  } else {
    qbr = IPU_TRY(automatic_query_block_rows(q, bh, config.tiles));
  }
  const std::uint32_t nq = static_cast<std::uint32_t>(ceil_div(q, qbr));
  if (bh * nq > config.tiles) {
    return unexpected(graph(fmt::format(
        "attention needs {} query tasks but only {} tiles are available; increase query_block_rows", bh * nq,
        config.tiles)));
  }
  const std::uint32_t task_count = static_cast<std::uint32_t>(bh * nq);

  // Key blocking: a key block must fit one exchange transfer.
  const std::uint32_t pd = pad16(hd);
  // This is the largest key block height that is a multiple of 16 and whose padded FP16 rows, pd ×
  // 2 bytes each, fit kMaxTransferBytes.
  const std::uint32_t largest_padded_rows = (kMaxTransferBytes / (pd * 2U)) & ~15U;
  if (largest_padded_rows == 0) return unexpected(graph("one attention key row exceeds the exchange limit"));
  const std::uint32_t maximum_key_rows = std::min(kr, largest_padded_rows);
  std::uint32_t kbr = config.key_block_rows != 0
                          ? config.key_block_rows
                          : select_key_block_rows(static_cast<std::uint16_t>(kr),
                                                  static_cast<std::uint16_t>(maximum_key_rows),
                                                  static_cast<std::uint16_t>(pd));
  // A block height above kr is clamped to kr, but a height over the transfer limit fails rather
  // than being shrunk.
  kbr = std::min(kr, kbr);
  if (kbr > maximum_key_rows) {
    return unexpected(graph(fmt::format("attention key blocks may contain at most {} rows for head dimension {}",
                                        maximum_key_rows, hd)));
  }
  const std::uint32_t nkb = static_cast<std::uint32_t>(ceil_div(kr, kbr));
  const std::uint32_t pkr = pad16(kbr);
  // Blocks are padded in both directions. For example, 50 key rows with hd 64 are stored as 64 ×
  // 64 FP16 values, 8192 bytes, for the key and as much again for the value.
  const std::uint32_t kbytes = pkr * pd * 2U;

  FlashAttentionPlan plan;
  plan.head_dimension = static_cast<std::uint16_t>(hd);
  plan.padded_head_dimension = static_cast<std::uint16_t>(pd);
  plan.query_block_rows = static_cast<std::uint16_t>(qbr);
  plan.key_block_rows = static_cast<std::uint16_t>(kbr);
  plan.key_block_columns = static_cast<std::uint16_t>(pkr);
  plan.schedule.tiles = config.tiles;
  plan.tasks.reserve(task_count);

  // One bump cursor per tile starts at arena_start and is advanced by each allocation. Overrunning
  // arena_end is only checked after all buffers are placed.
  std::vector<std::uint32_t> cursor(config.tiles, config.arena_start);
  // Task tensors take IDs 0 to 5 × task_count − 1, so block tensors begin right after them.
  const TensorId task_ids = TensorId{5} * task_count;

  // Query tasks, one per tile in (batch, head, query block) order.
  for (std::uint32_t b = 0; b < config.batch; ++b) {
    for (std::uint32_t h = 0; h < config.heads; ++h) {
      for (std::uint32_t j = 0; j < nq; ++j) {
        // The task index doubles as its tile, so tasks fill tiles 0, 1, 2 and so on in (batch,
        // head, query block) order.
        const std::size_t i = plan.tasks.size();
        if (i > 65535) return unexpected(graph("attention tile index overflow"));
        const auto part = balanced_partition(static_cast<std::uint16_t>(q), static_cast<std::uint16_t>(nq),
                                             static_cast<std::uint16_t>(j));
        const std::uint32_t rows = part.count;
        AttentionTaskPlacement task;
        task.query_address = IPU_TRY(allocate(cursor[i], rows * pd * 2U));
        task.accumulator_address = IPU_TRY(allocate(cursor[i], rows * (4U * hd + 8U)));
        // The score buffer lives at the fixed kScoreAddress rather than at the cursor, so only its
        // size is checked, against kScoreLimit.
        if (rows * 2U * std::max(pd, pkr) > kScoreLimit) {
          return unexpected(memory(fmt::format("attention score block for tile {} exceeds interleaved SRAM", i)));
        }
        task.probability_address = IPU_TRY(allocate(cursor[i], rows * (2U * pkr + 8U)));
        task.output_address = IPU_TRY(allocate(cursor[i], rows * hd * 2U));
        task.score_address = kScoreAddress;
        task.query_tensor = TensorId{5} * i;
        task.accumulator_tensor = task.query_tensor + 1;
        task.score_tensor = task.query_tensor + 2;
        task.probability_tensor = task.query_tensor + 3;
        task.output_tensor = task.query_tensor + 4;
        task.batch = static_cast<std::uint16_t>(b);
        task.head = static_cast<std::uint16_t>(h);
        task.query_row_start = part.start;
        task.query_rows = part.count;
        task.tile = static_cast<std::uint16_t>(i);
        plan.tasks.push_back(task);
      }
    }
  }
  if (plan.tasks.empty()) detail::broken_invariant("attention has at least one query task");

  // Key/value blocks: dealt over the whole array when a head has one task,
  // else cycled over the head's own task tiles.
  plan.key_value_blocks.reserve(bh * nkb);
  for (std::uint32_t b = 0; b < config.batch; ++b) {
    for (std::uint32_t h = 0; h < config.heads; ++h) {
      const std::size_t first_task = (std::size_t{b} * config.heads + h) * nq;
      for (std::uint32_t k = 0; k < nkb; ++k) {
        const std::size_t j = plan.key_value_blocks.size();
        // With one task per head, block k of batch/head n sits on tile (n × nkb + k) mod tiles;
        // for example, heads = 2 and nkb = 3 put batch 0 head 1 on tiles 3, 4 and 5. Otherwise
        // block k goes to the head's task k mod nq.
        const std::uint16_t tile =
            nq == 1 ? static_cast<std::uint16_t>(((std::uint64_t{b} * config.heads + h) * nkb + k) % config.tiles)
                    : plan.tasks[first_task + k % nq].tile;
        const auto part = balanced_partition(static_cast<std::uint16_t>(kr), static_cast<std::uint16_t>(nkb),
                                             static_cast<std::uint16_t>(k));
        AttentionKeyValueBlock block;
        block.key_address = IPU_TRY(allocate(cursor[tile], kbytes));
        block.value_address = IPU_TRY(allocate(cursor[tile], kbytes));
        // Block j gets IDs task_ids + 2j and task_ids + 2j + 1, so block order must stay (batch,
        // head, k) for the index lookups in the steps.
        block.key_tensor = task_ids + 2 * j;
        block.value_tensor = block.key_tensor + 1;
        block.bytes = kbytes;
        block.batch = static_cast<std::uint16_t>(b);
        block.head = static_cast<std::uint16_t>(h);
        block.key_row_start = part.start;
        block.key_rows = part.count;
        block.tile = tile;
        plan.key_value_blocks.push_back(block);
      }
    }
  }
  if (plan.key_value_blocks.empty()) detail::broken_invariant("attention has at least one key block");

  for (std::size_t tile = 0; tile < cursor.size(); ++tile) {
    if (cursor[tile] > config.arena_end) {
      return unexpected(memory(fmt::format("attention data exhausts tile {}: {:#x} exceeds {:#x}", tile, cursor[tile],
                                           config.arena_end)));
    }
  }

  // Step geometry.
  std::uint16_t max_query_rows = 0;
  for (const auto& task : plan.tasks) max_query_rows = std::max(max_query_rows, task.query_rows);
  std::uint16_t max_key_rows = 0;
  for (const auto& block : plan.key_value_blocks) max_key_rows = std::max(max_key_rows, block.key_rows);
  // This check keeps the doubled pair size within 32 bits.
  if (plan.key_value_blocks.front().bytes >= 0x80000000U) {
    return unexpected(memory("attention K/V pair size overflow"));
  }
  const std::uint32_t pair = 2U * plan.key_value_blocks.front().bytes;
  // Each step takes as many whole K/V pairs as fit the window. For example, 16384-byte pairs give
  // 2 per step, so 5 blocks take 3 steps and 7 phases.
  const std::uint32_t per_step = std::min(nkb, kExchangeWindowBytes / pair);
  if (per_step == 0) return unexpected(memory("one attention K/V pair exceeds the exchange window"));
  const std::uint32_t steps = static_cast<std::uint32_t>(ceil_div(nkb, per_step));
  const std::uint64_t phase_count = 2ULL * steps + 1U;

  // Home allocations: the buffers live to the end of the child schedule.
  auto& allocations = plan.schedule.allocations;
  allocations.reserve(plan.tasks.size() * 5 + plan.key_value_blocks.size() * 2 +
                      std::size_t{4} * plan.tasks.size() * nkb);
  for (const auto& task : plan.tasks) {
    const std::uint32_t rows = task.query_rows;
    // Home buffers last to phase_count, the end of the child schedule.
    auto home = [&](TensorId tensor, std::uint64_t start, std::uint32_t address, std::uint32_t bytes) {
      allocations.push_back(Allocation{AllocationKind::home(), tensor, start, phase_count, address, bytes, task.tile});
    };
    home(task.query_tensor, 0, task.query_address, rows * pd * 2U);
    home(task.accumulator_tensor, 0, task.accumulator_address, rows * (4U * hd + 8U));
    home(task.score_tensor, 0, task.score_address, rows * 2U * std::max(pd, pkr));
    home(task.probability_tensor, 0, task.probability_address, rows * (2U * pkr + 8U));
    // The output is only written by the conversion phase 2 × steps, so its allocation starts there
    // and its bytes stay free during the steps.
    home(task.output_tensor, 2ULL * steps, task.output_address, rows * hd * 2U);
  }
  for (const auto& block : plan.key_value_blocks) {
    allocations.push_back(
        Allocation{AllocationKind::home(), block.key_tensor, 0, phase_count, block.key_address, block.bytes, block.tile});
    allocations.push_back(Allocation{AllocationKind::home(), block.value_tensor, 0, phase_count, block.value_address,
                                     block.bytes, block.tile});
  }

  // Steps: receive the step's key and value blocks, then run the block
  // commands of every task for each key block of the step in turn.
  auto& phases = plan.schedule.phases;
  phases.reserve(phase_count);
  for (std::uint32_t s = 0; s < steps; ++s) {
    const std::uint32_t k_begin = s * per_step;
    const std::uint32_t k_end = std::min(nkb, k_begin + per_step);
    const std::uint64_t exchange_phase = 2ULL * s;
    ExchangePhase exchange;
    ComputePhase compute;
    compute.operation_id = exchange_phase + 1;
    for (std::uint32_t k = k_begin; k < k_end; ++k) {
      // Block k of the step is staged at slot k − k_begin, key then value, so one step's pairs
      // never overlap in the window.
      const std::uint32_t staging = kExchangeWindowStart + (k - k_begin) * pair;
      for (const auto& task : plan.tasks) {
        // Blocks are stored in (batch, head, k) order, so this index finds the task's k-th block;
        // the check below stops on any other order.
        const std::size_t index = (std::size_t{task.batch} * config.heads + task.head) * nkb + k;
        const auto& block = plan.key_value_blocks[index];
        if (block.batch != task.batch || block.head != task.head ||
            block.key_row_start != balanced_partition(static_cast<std::uint16_t>(kr),
                                                      static_cast<std::uint16_t>(nkb), static_cast<std::uint16_t>(k))
                                       .start) {
          detail::broken_invariant("each head has every key block");
        }
        // A block already on the task's tile is read in place; others are sent to the task tile
        // for this exchange phase only.
        if (block.tile != task.tile) {
          exchange.transfers.push_back(ExchangeTransfer{std::nullopt, block.key_tensor, kbytes, block.tile, task.tile});
          exchange.transfers.push_back(
              ExchangeTransfer{std::nullopt, block.value_tensor, kbytes, block.tile, task.tile});
          allocations.push_back(Allocation{AllocationKind::exchange_staging(exchange_phase), block.key_tensor,
                                           exchange_phase, exchange_phase + 1, staging, kbytes, task.tile});
          allocations.push_back(Allocation{AllocationKind::exchange_staging(exchange_phase), block.value_tensor,
                                           exchange_phase, exchange_phase + 1, staging + kbytes, kbytes, task.tile});
        }
      }
      // The merge kernel variant depends on whether this block is the head's only, first, last or
      // a middle block.
      const char* position = nkb == 1 ? "single" : k == 0 ? "initial" : k == nkb - 1 ? "final" : "middle";
      for (const auto& task : plan.tasks) {
        const std::size_t index = (std::size_t{task.batch} * config.heads + task.head) * nkb + k;
        const auto& block = plan.key_value_blocks[index];
        const char* qsize = size_class(task.query_rows, max_query_rows);
        const char* ksize = size_class(block.key_rows, max_key_rows);
        const std::uint32_t qs = task.query_row_start;
        const std::uint32_t qe = qs + task.query_rows;
        const std::uint32_t ks = block.key_row_start;
        const std::uint32_t ke = ks + block.key_rows;
        // The four commands chain on one tile in push order. QK writes scores into the score
        // tensor, softmax turns them into probabilities, PV writes into the score tensor again,
        // and merge folds score and probability tensors into the accumulator.
        compute.commands.push_back(attention_command(
            fmt::format("attention_qk_init_{}_rows", qsize), {task.query_tensor, block.key_tensor},
            {task.query_rows, pd, pkr},
            fmt::format("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head, qs, qe, ks,
                        ke),
            task.score_tensor,
            fields({{"batch", task.batch}, {"head", task.head}, {"query_rows", task.query_rows},
                    {"key_rows", block.key_rows}},
                   "FlashAttention QK AMP"),
            task.tile));
        compute.commands.push_back(attention_command(
            fmt::format("attention_softmax_{}_query_{}_key_f16", qsize, ksize), {task.score_tensor, task.score_tensor},
            {task.query_rows, block.key_rows},
            fmt::format("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head, qs, qe,
                        ks, ke),
            task.probability_tensor,
            task_metadata(task, block.key_row_start, block.key_rows, static_cast<std::uint16_t>(kr),
                          static_cast<std::uint16_t>(hd), "FlashAttention block softmax"),
            task.tile));
        compute.commands.push_back(attention_command(
            fmt::format("attention_pv_init_{}_rows", qsize), {task.probability_tensor, block.value_tensor},
            {task.query_rows, pkr, pd}, fmt::format("attention-pv-batch-{}-head-{}", task.batch, task.head),
            task.score_tensor,
            task_metadata(task, block.key_row_start, block.key_rows, static_cast<std::uint16_t>(kr),
                          static_cast<std::uint16_t>(hd), "FlashAttention PV AMP"),
            task.tile));
        compute.commands.push_back(attention_command(
            fmt::format("attention_merge_{}_query_{}_block_f16", qsize, position),
            {task.score_tensor, task.probability_tensor}, {task.query_rows, hd},
            fmt::format("attention-merge-batch-{}-head-{}", task.batch, task.head), task.accumulator_tensor,
            task_metadata(task, block.key_row_start, block.key_rows, static_cast<std::uint16_t>(kr),
                          static_cast<std::uint16_t>(hd), "FlashAttention FP32 block merge"),
            task.tile));
      }
    }
    phases.emplace_back(std::move(exchange));
    phases.emplace_back(std::move(compute));
  }

  // Final conversion of every accumulator into the task's FP16 output.
  ComputePhase conversion;
  // The conversion is operation 2 × steps, right after the last step's compute phase, which is
  // operation 2s + 1.
  conversion.operation_id = 2ULL * steps;
  conversion.commands.reserve(plan.tasks.size());
  for (const auto& task : plan.tasks) {
    const std::uint32_t values = std::uint32_t{task.query_rows} * hd;
    auto command = attention_command(
        "attention_f32_to_f16", {task.accumulator_tensor, task.query_tensor}, {task.query_rows, hd},
        fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head, task.query_row_start,
                    task.query_row_start + task.query_rows),
        task.output_tensor,
        fields({{"batch", task.batch}, {"head", task.head}, {"query_row_start", task.query_row_start},
                {"query_rows", task.query_rows}},
               "Attention FP16 output"),
        task.tile);
    // This is half the value count rounded up. hd is even, so rows × hd is even and this equals
    // values / 2; for example, 25 × 64 = 1600 gives 800.
    command.args = {values - values / 2U};
    conversion.commands.push_back(std::move(command));
  }
  phases.emplace_back(std::move(conversion));

  // peak_sram records, for each tile that received buffers, the bytes used above arena_start.
  for (std::size_t tile = 0; tile < cursor.size(); ++tile) {
    if (cursor[tile] > config.arena_start) {
      plan.schedule.peak_sram[static_cast<std::uint16_t>(tile)] = cursor[tile] - config.arena_start;
    }
  }
  return plan;
}

// Adds offset to every tensor ID the plan holds: tasks, blocks, allocation tensors and alias
// payloads, transfers, and command inputs and outputs. An ID that would pass kOpenEnd fails.
Result<void, CompileError> remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t offset) {
  auto shift = [offset](TensorId& id) -> Result<void, CompileError> {
    if (id > kOpenEnd - offset) return unexpected(CompileError::graph("attention tensor ID overflow"));
    id += offset;
    return {};
  };
  for (auto& task : plan.tasks) {
    IPU_TRY_VOID(shift(task.query_tensor));
    IPU_TRY_VOID(shift(task.accumulator_tensor));
    IPU_TRY_VOID(shift(task.score_tensor));
    IPU_TRY_VOID(shift(task.probability_tensor));
    IPU_TRY_VOID(shift(task.output_tensor));
  }
  for (auto& block : plan.key_value_blocks) {
    IPU_TRY_VOID(shift(block.key_tensor));
    IPU_TRY_VOID(shift(block.value_tensor));
  }
  for (auto& allocation : plan.schedule.allocations) {
    IPU_TRY_VOID(shift(allocation.tensor));
    if (allocation.kind.is_home_alias()) IPU_TRY_VOID(shift(allocation.kind.payload));
  }
  for (auto& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (auto& transfer : exchange->transfers) IPU_TRY_VOID(shift(transfer.tensor));
    } else if (auto* compute = phase.compute()) {
      for (auto& command : compute->commands) {
        IPU_TRY_VOID(shift(command.output));
        for (auto& input : command.inputs) IPU_TRY_VOID(shift(input));
      }
    }
  }
  return {};
}

}  // namespace ipu::compiler
