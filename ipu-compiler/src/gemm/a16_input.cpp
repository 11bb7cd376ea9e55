// GEMMs whose left operand is already on the device in the A16 layout, as
// row shards or as distributed blocks: the plan is appended behind staging
// passes that copy, reblock or quantize the A16 pieces into its left blocks.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "../schedule_index.hpp"
#include "build_helpers.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/placement.hpp"

namespace ipu::compiler {
namespace {

using namespace gemm_detail;

// Reblock arguments pack dimensions and offsets into 10-bit fields, for example height | rows <<
// 10, so each value must stay below 2^10 = 1024.
constexpr std::uint32_t kReblockLimit = 1024;

// RowSharded sources each span every inner column, and every shard is a candidate for every left
// block. Distributed sources are blocks matched to a left block by column range. The variant also
// selects kernel roles, labels and error texts.
enum class Variant { RowSharded, Distributed };

// What the staging pass needs to know of one source, shard or block.
template <class Source>
struct SourceView {
  // Dispatches by source type to get the column width of a piece's A16 span and the byte offset of
  // the left block's columns inside the source.
  static std::uint16_t columns(const Source& source, const BlockPlacement& left);
  static std::uint64_t column_offset(const Source& source, const BlockPlacement& left);
};
// Only the left block's columns are read from a shard, so they set the span width.
template <>
std::uint16_t SourceView<RowShardPlacement>::columns(const RowShardPlacement&, const BlockPlacement& left) {
  return left.columns;
}
// The shard holds all columns; the block's inner block starts column_start
// columns into it.
template <>
std::uint64_t SourceView<RowShardPlacement>::column_offset(const RowShardPlacement& shard, const BlockPlacement& left) {
  // Worked example: column_start 32 in a shard of 64 rows gives 2 * 32 * 64 = 4096 bytes.
  return 2 * std::uint64_t{left.column_start} * shard.rows;
}
template <>
std::uint16_t SourceView<BlockPlacement>::columns(const BlockPlacement& source, const BlockPlacement&) {
  return source.columns;
}
// A block source is matched by exactly the left block's column range, so its data starts at offset
// zero.
template <>
std::uint64_t SourceView<BlockPlacement>::column_offset(const BlockPlacement&, const BlockPlacement&) {
  return 0;
}

// The pieces covering one left block. direct marks a single piece identical to the whole block,
// which is then copied or quantised in place of reblocked.
template <class Source>
struct LeftInput {
  std::vector<RowPiece<Source>> pieces;
  bool direct = false;
};

// Bytes of the A16 span holding a piece's rows across `width` columns of a
// source with panel height `height`.
std::uint64_t span_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t rows) {
  // Each 16-column panel row takes 32 bytes. The span covers full panels for all but the last
  // panel, where only the piece's rows are needed. Example: width 64, height 128, rows 16 gives
  // ((4 - 1) * 128 + 16) * 32 = 12800.
  return ((width / 16 - 1) * height + rows) * 32;
}

// Checks that the pieces cover the block's rows exactly once: sorted by
// target offset, each begins where the previous one ended and the last ends
// at the block's end. Returns the number of block rows covered.
template <class Source>
std::pair<bool, std::uint64_t> covers_exactly(const std::vector<RowPiece<Source>>& pieces, std::uint16_t rows) {
  // Pointers are sorted so the pieces stay where they are; the stable sort keeps input order among
  // pieces with equal offsets.
  std::vector<const RowPiece<Source>*> sorted;
  for (const auto& piece : pieces) sorted.push_back(&piece);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->target_offset < b->target_offset; });
  bool exact = true;
  std::uint64_t next = 0;     // first row not yet covered, for exactness
  std::uint64_t covered = 0;  // distinct rows covered
  std::uint64_t reach = 0;    // end of the union so far
  // Example for 12 rows: [0,8) and [4,12) cover 12 rows but are not exact, since 4 != 8. [0,4) and
  // [8,12) cover only 8 rows.
  for (const auto* piece : sorted) {
    const std::uint64_t begin = piece->target_offset, end = begin + piece->rows;
    if (begin != next) exact = false;
    next = end;
    if (end > reach) {
      covered += end - std::max(begin, reach);
      reach = end;
    }
  }
  // This also rejects an empty piece list when rows > 0. With rows 0 and no pieces, the result is
  // exact.
  if (next != rows) exact = false;
  return {exact, covered};
}

// Appends staging phases to the caller's schedule. next_id hands out fresh tensor IDs for source
// views, starting above every ID of the appended plan.
struct Composer {
  Schedule& schedule;
  const BlockedGemmSpec& spec;
  Variant variant;
  TensorId next_id = 0;

  bool fp8() const { return spec.data_type.kind == GemmKind::F8; }

  // One kernel on the left block's tile that fills the left block from the view. Both inputs name
  // the same view.
  template <class Source>
  Result<KernelCommand, CompileError> command(const BlockPlacement& left, const RowPiece<Source>& piece, bool direct,
                                              std::uint64_t span, TensorId view) const {
    const Source& source = *piece.source;
    const std::uint32_t height = source.rows;
    const std::uint8_t scale = static_cast<std::uint8_t>(spec.data_type.activation_scale);
    KernelCommand c;
    c.inputs = {view, view};
    c.alignment = fp8() ? 16 : 8;
    c.worker_count = 6;
    c.output = left.tensor;
    c.tile = left.tile;
    // The direct path needs no reblocking, because the single piece already has the block's exact
    // shape.
    if (direct) {
      if (fp8()) {
        c.key.kernel = "quantize_a16_to_a32_f143";
        c.args = {left.rows, left.columns, scale};
      } else {
        // The copy is split over six workers: words in total, words per worker, and the remainder.
        // Example: span 12800 gives 1600 words, 12800 / 48 = 266 per worker, and remainder 4.
        const auto words = static_cast<std::uint32_t>(span / 8);
        c.key.kernel = "copy_u64";
        c.args = {words, static_cast<std::uint32_t>(span / 48), words % 6};
      }
    } else {
      // These values go into 10-bit fields below, so they are checked before packing.
      if (height >= kReblockLimit || left.rows >= kReblockLimit || piece.target_offset >= kReblockLimit) {
        return unexpected(graph_error(fmt::format(
            "row reblocking supports per-shard dimensions and offsets below {}", kReblockLimit)));
      }
      if (piece.rows >= kReblockLimit) {
        return unexpected(graph_error(fmt::format("row reblocking supports copy counts below {}", kReblockLimit)));
      }
      const std::uint32_t divisor = fp8() ? 32 : 16;
      // The kernels take columns in 16-column (FP16) or 32-column (FP8) units, packed into bits 16
      // and up.
      if (left.columns == 0 || left.columns % divisor != 0) {
        return unexpected(graph_error(fmt::format("A16 reblocking requires columns divisible by {}", divisor)));
      }
      // Example: height 128 and left.rows 64 give 128 | 64 << 10 = 65664.
      const std::uint32_t first = height | std::uint32_t{left.rows} << 10;
      const std::uint32_t second = std::uint32_t{piece.target_offset} << 10;
      if (fp8()) {
        c.key.kernel = "quantize_reblock_a16_to_a32_f143";
        // scale & 63 keeps the six-bit two's complement of the range-checked scale, so -1 becomes
        // 63.
        c.args = {first, second,
                  std::uint32_t{piece.rows} | std::uint32_t{scale & 63u} << 10 | std::uint32_t{left.columns / 32u} << 16};
      } else {
        c.key.kernel = "reblock_f16_a16_to_a16";
        c.args = {first, second, std::uint32_t{piece.rows} | std::uint32_t{left.columns / 16u} << 16};
      }
    }
    // Direct row-sharded commands are keyed only by the left block's shape, because their source
    // geometry matches it.
    if (variant == Variant::RowSharded) {
      c.key.shape = direct ? std::vector<std::uint64_t>{left.rows, left.columns}
                           : std::vector<std::uint64_t>{height, left.rows, piece.rows};
      c.key.role = fp8() ? "row-sharded A16 to native FP8 GEMM input placement" : "row-sharded A16 GEMM input placement";
      c.metadata["label"] = "place row-sharded GEMM input";
    } else {
      c.key.shape = {height, left.rows, piece.rows, left.columns};
      c.key.role = fp8() ? "distributed A16 to native FP8 GEMM input placement" : "distributed A16 GEMM input placement";
      c.metadata["label"] = "place distributed GEMM input";
    }
    c.metadata["row_start"] = std::to_string(left.row_start);
    c.metadata["column_start"] = std::to_string(left.column_start);
    c.metadata["copy_rows"] = std::to_string(piece.rows);
    return c;
  }

  // One exchange phase moving remote pieces into the exchange windows of the
  // left blocks' tiles, and one compute phase filling the left blocks.
  template <class Source>
  Result<void, CompileError> staging_pass(const std::vector<std::size_t>& pass, const std::vector<BlockPlacement>& lefts,
                                          const std::vector<LeftInput<Source>>& inputs) {
    // P is the index of the exchange phase appended below, and P + 1 is its compute phase.
    const std::uint64_t P = schedule.phases.size();
    // Cursors restart at the window start in every pass, because each pass gets its own exchange
    // phase and partition_address_window packed it to fit the window.
    std::vector<std::uint64_t> cursors(schedule.tiles, kExchangeWindowStart);
    ExchangePhase exchange;
    ComputePhase compute;
    compute.operation_id = P + 1;
    for (const std::size_t index : pass) {
      const BlockPlacement& left = lefts[index];
      for (const RowPiece<Source>& piece : inputs[index].pieces) {
        const Source& source = *piece.source;
        const std::uint64_t span = span_bytes(SourceView<Source>::columns(source, left), source.rows, piece.rows);
        // The address is the source base, plus 32 bytes per skipped row, plus the column range's
        // offset.
        const std::uint64_t address =
            std::uint64_t{source.address} + 32 * std::uint64_t{piece.source_offset} +
            SourceView<Source>::column_offset(source, left);
        // Addresses and spans must fit the 32-bit fields of the alias and the transfer.
        if (address + span > 0xFFFFFFFFull) return unexpected(memory_error("A16 staging address overflow"));
        const TensorId view = next_id++;
        // A view over the piece's span of the source tensor, with lifetime bounds P and P + 2
        // covering the two phases appended here.
        schedule.allocations.push_back(home_alias(view, source.tensor, source.tile, static_cast<std::uint32_t>(address),
                                                  static_cast<std::uint32_t>(span), P, P + 2));
        // Pieces already on the left block's tile need no transfer; the kernel reads the view in
        // place.
        if (source.tile != left.tile) {
          const std::uint64_t cursor = cursors[left.tile];
          if (cursor + span > 0xFFFFFFFFull) return unexpected(memory_error("A16 staging address overflow"));
          // Rounding to 32 matches the 32-byte granularity used when the passes were partitioned.
          const std::uint64_t next = round_up(cursor + span, 32);
          if (next > kExchangeWindowEnd) {
            return unexpected(memory_error(fmt::format(
                "{}A16 GEMM input staging exhausts tile {} exchange window",
                variant == Variant::RowSharded ? "" : "distributed ", left.tile)));
          }
          cursors[left.tile] = next;
          exchange.transfers.push_back(ExchangeTransfer{static_cast<std::uint32_t>(cursor), view,
                                                        static_cast<std::uint32_t>(span), source.tile, left.tile});
        }
        compute.commands.push_back(IPU_TRY(command(left, piece, inputs[index].direct, span, view)));
      }
    }
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    return {};
  }
};

// Returns none for an empty list, and otherwise the largest tensor ID.
TensorId largest_tensor(const std::vector<Allocation>& allocations, TensorId none) {
  TensorId largest = none;
  bool any = false;
  for (const Allocation& a : allocations) {
    largest = any ? std::max(largest, a.tensor) : a.tensor;
    any = true;
  }
  return largest;
}

template <class Source>
Result<AppendedBlockedGemm, CompileError> append_with_a16(Schedule& schedule, const std::vector<Source>& input,
                                                          const BlockedGemmSpec& spec, const MemoryPolicy& policy,
                                                          Variant variant) {
  const bool sharded = variant == Variant::RowSharded;
  if (spec.data_type.kind == GemmKind::F32) {
    return unexpected(graph_error(sharded ? "A16 composition requires an FP16 GEMM"
                                          : "A16 block composition requires an FP16 GEMM"));
  }
  // The quantising reblock carries the activation scale in a six-bit field
  // (as the native GEMM its product scale): a scale beyond it would be
  // quantised with another scale wherever a left block is reblocked than
  // where it is quantised whole. Beyond it every FP16 activation saturates or
  // flushes to zero anyway.
  if (spec.data_type.kind == GemmKind::F8 &&
      (spec.data_type.activation_scale < -32 || spec.data_type.activation_scale > 31)) {
    return unexpected(graph_error(fmt::format("native FP8 activation scale {} is outside the six-bit range -32..31",
                                              int{spec.data_type.activation_scale})));
  }
  IPU_TRY_VOID(policy.validate());
  // P0 is the phase count before any staging; the left blocks later start at P0 + 1.
  const std::uint64_t P0 = schedule.phases.size();
  BlockedGemmPlan plan = IPU_TRY(plan_appended_blocked_gemm_with_memory_policy(schedule, spec, policy));

  // Plan tensor IDs are shifted above the host schedule's largest ID, or start at 1 when it has
  // none.
  std::uint64_t offset = 1;
  if (const std::optional<TensorId> host_largest = largest_tensor_id(schedule)) {
    const TensorId largest = *host_largest;
    if (largest == std::numeric_limits<TensorId>::max()) return unexpected(graph_error("GEMM tensor ID overflow"));
    offset = largest + 1;
  }
  IPU_TRY_VOID(remap_gemm_tensors(plan, offset));
  // After the remap, view IDs start one past the plan's largest allocated ID. When the plan
  // allocates nothing, they start at offset + 1.
  TensorId next_id = offset + 1;
  if (!plan.schedule.allocations.empty()) {
    const TensorId largest = largest_tensor(plan.schedule.allocations, 0);
    if (largest == std::numeric_limits<TensorId>::max()) return unexpected(graph_error("GEMM tensor ID overflow"));
    next_id = largest + 1;
  }

  // Shards hold every inner column, so each must have exactly spec.inner columns.
  if constexpr (std::is_same_v<Source, RowShardPlacement>) {
    for (const RowShardPlacement& shard : input) {
      if (shard.columns != spec.inner) {
        return unexpected(graph_error(fmt::format("A16 input columns do not all match {}", spec.inner)));
      }
    }
  }

  // The pieces of every left block; they must cover its rows exactly once.
  // Candidate sources of a left block, in input order: every shard, or the
  // blocks of its column range.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const Source*>> by_columns;
  // Blocks are grouped by (column_start, columns). All shards share the key {0, 0}, so every shard
  // is a candidate for every left block.
  for (const Source& source : input) {
    if constexpr (std::is_same_v<Source, BlockPlacement>) {
      by_columns[{source.column_start, source.columns}].push_back(&source);
    } else {
      by_columns[{0, 0}].push_back(&source);
    }
  }
  std::vector<LeftInput<Source>> inputs(plan.left_blocks.size());
  for (std::size_t i = 0; i < plan.left_blocks.size(); ++i) {
    const BlockPlacement& left = plan.left_blocks[i];
    auto& pieces = inputs[i].pieces;
    const auto key = sharded ? std::pair<std::uint16_t, std::uint16_t>{0, 0}
                             : std::pair<std::uint16_t, std::uint16_t>{left.column_start, left.columns};
    const auto candidates = by_columns.find(key);
    if (candidates != by_columns.end()) {
      for (const Source* source : candidates->second) {
        // Each candidate adds at most one piece, whatever row_piece returns for its row range
        // against the block's.
        if (auto piece = row_piece(*source, source->row_start, source->rows, left.row_start, left.rows)) {
          pieces.push_back(*piece);
        }
      }
    }
    // Distributed pieces are ordered by target offset, which also orders their staging commands.
    // Sharded pieces keep input order.
    if (!sharded) {
      std::stable_sort(pieces.begin(), pieces.end(),
                       [](const auto& a, const auto& b) { return a.target_offset < b.target_offset; });
    }
    const auto [exact, covered] = covers_exactly(pieces, left.rows);
    if (!exact) {
      return unexpected(graph_error(
          sharded ? fmt::format("GEMM row block {}..{} has only {} A16 source rows", left.row_start,
                                left.row_start + left.rows, covered)
                  : fmt::format("GEMM input block ({}, {}) has only {} source rows", left.block_row,
                                left.block_column, covered)));
    }
    // Example: a single shard of exactly left.rows rows, read from its first row into row 0, is
    // direct.
    inputs[i].direct = pieces.size() == 1 && pieces[0].source_offset == 0 && pieces[0].target_offset == 0 &&
                       pieces[0].rows == left.rows && pieces[0].source->rows == left.rows;
  }

  // Window space of the remote pieces of every left block, packed into passes.
  std::vector<placement::WindowRequirement> requirements(plan.left_blocks.size());
  // Only remote pieces need exchange-window space on the left block's tile.
  for (std::size_t i = 0; i < plan.left_blocks.size(); ++i) {
    const BlockPlacement& left = plan.left_blocks[i];
    requirements[i].tile = left.tile;
    for (const auto& piece : inputs[i].pieces) {
      if (piece.source->tile == left.tile) continue;
      const std::uint64_t span =
          span_bytes(SourceView<Source>::columns(*piece.source, left), piece.source->rows, piece.rows);
      if (span > 0xFFFFFFFFull) return unexpected(memory_error("A16 staging address overflow"));
      requirements[i].sizes.push_back(static_cast<std::uint32_t>(span));
    }
  }
  // Each pass groups left-block indices whose remote spans fit the window on every tile; each pass
  // becomes one exchange phase and one compute phase.
  const auto passes =
      IPU_TRY(placement::partition_address_window(requirements, spec.tiles, kExchangeWindowStart, kExchangeWindowEnd, 32));

  Composer composer{schedule, spec, variant, next_id};
  for (const auto& pass : passes) IPU_TRY_VOID(composer.staging_pass(pass, plan.left_blocks, inputs));

  // first_appended marks where the plan's allocations begin, so only those are scanned below.
  prepare_appended_gemm_lifetimes(plan);
  const std::size_t first_appended = schedule.allocations.size();
  IPU_TRY_VOID(append_child_schedule(schedule, std::move(plan.schedule)));
  // The left blocks exist from the first staging pass's compute phase on.
  std::vector<TensorId> left_ids;
  for (const BlockPlacement& left : plan.left_blocks) left_ids.push_back(left.tensor);
  std::sort(left_ids.begin(), left_ids.end());
  // Home allocations of left blocks are moved to start at the first staging compute phase. Each
  // edit is recorded against its previous value.
  for (std::size_t i = first_appended; i < schedule.allocations.size(); ++i) {
    Allocation& a = schedule.allocations[i];
    if (!a.kind.is_home() || !std::binary_search(left_ids.begin(), left_ids.end(), a.tensor)) continue;
    const Allocation before = a;
    a.start = P0 + 1;
    detail::note_allocation_edit(schedule, i, before);
  }
  // Left blocks stay internal; only the right and output blocks go back to the caller.
  return AppendedBlockedGemm{std::move(plan.right_blocks), std::move(plan.output_blocks)};
}

}  // namespace

// Row-shard entry point; the shards feed left blocks through the shared composition.
Result<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, const std::vector<RowShardPlacement>& input, const BlockedGemmSpec& spec,
    const MemoryPolicy& policy) {
  return append_with_a16(schedule, input, spec, policy, Variant::RowSharded);
}

// Distributed entry point; A16 blocks feed left blocks with matching column ranges.
Result<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, const std::vector<BlockPlacement>& input, const BlockedGemmSpec& spec,
    const MemoryPolicy& policy) {
  return append_with_a16(schedule, input, spec, policy, Variant::Distributed);
}

}  // namespace ipu::compiler
