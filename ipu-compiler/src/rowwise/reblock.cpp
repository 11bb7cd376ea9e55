// Re-cutting row-sharded activations to another shard height: the shared
// reblocking body that moves row pieces of C16 blocks or A16 shards onto the
// new shards' tiles and reblocks them there, its two front ends, and the
// choice of the tallest shard height that fits the arenas.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../internal.hpp"
#include "../schedule_index.hpp"
#include "common.hpp"
#include "ipu/compiler/rowwise.hpp"

namespace ipu::compiler {
namespace {

// Panel heights, shard rows and target row offsets must stay below this, since the kernel
// arguments hold each in 10 bits.
constexpr std::uint32_t kReblockLimit = 1024;

CompileError graph(std::string text) { return CompileError::graph(std::move(text)); }

using Piece = RowPiece<ReblockSource>;

// Whether the pieces tile the shard's rows x columns exactly: inside every
// elementary column range the pieces that span it must cover rows 0..rows-1
// once each, and no piece may reach past the shard's columns.
bool pieces_tile_exactly(const std::vector<Piece>& pieces, std::uint32_t rows, std::uint32_t columns) {
  // The cuts are every piece's column boundaries plus 0 and columns. For example, pieces over
  // columns 0..32 and 32..64 with 64 columns give cuts {0, 32, 64}, and each of the two ranges is
  // checked on its own.
  std::vector<std::uint32_t> cuts{0, columns};
  for (const auto& piece : pieces) {
    const std::uint32_t first = piece.source->column_start;
    const std::uint32_t last = first + piece.source->columns;
    if (last > columns) return false;
    cuts.push_back(first);
    cuts.push_back(last);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    spans.clear();
    for (const auto& piece : pieces) {
      const std::uint32_t first = piece.source->column_start;
      if (first <= cuts[c] && first + piece.source->columns >= cuts[c + 1]) {
        spans.emplace_back(piece.target_offset, std::uint32_t{piece.target_offset} + piece.rows);
      }
    }
    // The sorted row spans must chain from 0 without a gap or an overlap, so a duplicated piece
    // fails at begin != next_row.
    std::sort(spans.begin(), spans.end());
    std::uint32_t next_row = 0;
    for (const auto& [begin, end] : spans) {
      if (begin != next_row) return false;
      next_row = end;
    }
    if (next_row != rows) return false;
  }
  return true;
}

// next_piece is the first piece not yet emitted; it survives across passes so a destination
// resumes where its window filled up.
struct DestinationShard {
  RowShardPlacement shard;
  std::vector<Piece> pieces;
  std::size_t next_piece = 0;
};

}  // namespace

// Tries shard heights from min(rows, max_rows) downward and returns the first height whose shards
// fit the arenas, with shard i tried on tile i. Heights giving the same shard count as the last
// failure are skipped, since they split the rows the same way. For example, rows 100 and h 40 give
// count 3 with shards 34, 33, 33, and the result is 34.
std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(const Schedule& schedule,
                                                                        std::uint16_t rows, std::uint16_t columns,
                                                                        std::uint16_t max_rows, std::size_t copies,
                                                                        std::span<const MemoryArena> arenas) {
  if (rows == 0 || columns == 0 || max_rows == 0 || copies == 0 || arenas.empty()) return std::nullopt;
  const auto [lo, hi] = detail::arena_span(arenas);
  const TileIntervals occupied = occupied_intervals_from_phase(schedule, schedule.phases.size() + 1, lo, hi);
  std::optional<std::uint32_t> last_failed_count;
  for (std::uint32_t h = std::min(rows, max_rows); h >= 1; --h) {
    const std::uint32_t count = (rows + h - 1) / h;
    if (count > schedule.tiles || (last_failed_count && *last_failed_count == count)) continue;
    const std::uint32_t base = rows / count;
    const std::uint32_t extra = rows % count;
    bool fits = true;
    for (std::uint32_t i = 0; i < count && fits; ++i) {
      const std::uint64_t shard_bytes = std::uint64_t{base + (i < extra ? 1U : 0U)} * columns;
      // shard_bytes counts elements here; doubled below, it must still fit in 32 bits.
      if (shard_bytes >= (1ULL << 31)) {
        fits = false;
        break;
      }
      // Each shard is trial-allocated copies times on a copy of the occupancy, so the schedule is
      // never changed.
      IntervalList trial = occupied[i];
      for (std::size_t copy = 0; copy < copies && fits; ++copy) {
        fits = allocate_from_occupied_arenas(trial, static_cast<std::uint32_t>(shard_bytes * 2U), arenas, 8)
                   .has_value();
      }
    }
    if (fits) return static_cast<std::uint16_t>((rows + count - 1) / count);
    last_failed_count = count;
  }
  return std::nullopt;
}

Result<std::vector<RowShardPlacement>, CompileError> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint16_t columns, std::uint16_t shard_rows,
    std::span<const MemoryArena> arenas) {
  // Columns must be a multiple of 64 for C16 blocks. Each block then becomes one C16 source with
  // its geometry unchanged.
  if (shard_rows == 0 || columns == 0 || columns % 64 != 0 || blocks.empty() || arenas.empty() ||
      !detail::arenas_aligned(arenas)) {
    return unexpected(graph("C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM"));
  }
  std::vector<ReblockSource> sources;
  sources.reserve(blocks.size());
  for (const auto& block : blocks) {
    sources.push_back(ReblockSource{block.tensor, block.address, block.tile, block.row_start, block.rows,
                                    block.column_start, block.columns, ReblockSource::C16});
  }
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, columns, shard_rows, arenas);
}

Result<std::vector<RowShardPlacement>, CompileError> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> shards, std::uint16_t shard_rows,
    std::span<const MemoryArena> arenas) {
  const auto invalid = [] {
    return unexpected(
        graph("A16 row reblocking requires consistent 16-column panels, a row block size, and aligned SRAM"));
  };
  if (shards.empty() || shards.front().columns == 0 || shards.front().columns % 16 != 0 || shard_rows == 0 ||
      arenas.empty() || !detail::arenas_aligned(arenas)) {
    return invalid();
  }
  const std::uint16_t columns = shards.front().columns;
  for (const auto& shard : shards) {
    if (shard.rows == 0 || shard.columns != columns) return invalid();
  }
  // Column chunks small enough for one transfer (unless one panel alone is
  // larger).
  std::vector<ReblockSource> sources;
  for (const auto& shard : shards) {
    // Each 16-column panel of an A16 shard is rows * 32 bytes. Each chunk takes as many whole
    // panels as fit in kMaxTransferBytes, at least one and at most all of them.
    const std::uint32_t panels_per_chunk =
        std::min<std::uint32_t>(columns / 16U, std::max<std::uint32_t>(1U, kMaxTransferBytes / (shard.rows * 32U)));
    const std::uint32_t width = 16U * panels_per_chunk;
    for (std::uint32_t m = 0; m < columns; m += width) {
      // A16 panels lie one after another, so panel m / 16 starts 2 * rows * m bytes into the
      // shard.
      sources.push_back(ReblockSource{shard.tensor, shard.address + 2U * shard.rows * m, shard.tile, shard.row_start,
                                      shard.rows, static_cast<std::uint16_t>(m),
                                      static_cast<std::uint16_t>(std::min<std::uint32_t>(columns - m, width)),
                                      ReblockSource::A16});
    }
  }
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, columns, shard_rows, arenas);
}

// Cuts the rows into near-equal destination shards on tiles 0, 1, …, checking that each is covered
// exactly by pieces of the sources. It then emits passes of one exchange phase and one compute
// phase. Each pass moves the remote pieces that fit a destination's window and reblocks every
// emitted piece into its place in the shard.
Result<std::vector<RowShardPlacement>, CompileError> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> sources, std::uint16_t columns, std::uint16_t shard_rows,
    std::span<const MemoryArena> arenas) {
  if (sources.empty() || shard_rows == 0 || arenas.empty()) {
    return unexpected(graph("row reblocking requires sources, a row block size, and an SRAM arena"));
  }
  std::uint16_t total = 0;
  for (const auto& source : sources) {
    total = std::max(total, static_cast<std::uint16_t>(source.row_start + source.rows));
  }
  if (total == 0) return unexpected(graph("row reblocking sources hold no rows"));
  // Example: total 100 and shard_rows 40 give count 3, base 33 and extra 1, so the shards hold 34,
  // 33 and 33 rows starting at 0, 34 and 67.
  const std::uint32_t count = (total + shard_rows - 1U) / shard_rows;
  const std::uint32_t base = total / count;
  const std::uint32_t extra = total % count;

  const std::uint64_t p0 = schedule.phases.size();
  const auto [lo, hi] = detail::arena_span(arenas);
  TileIntervals occupied = occupied_intervals_from_phase(schedule, p0 + 1, lo, hi);
  TensorId next = detail::next_free_tensor_id(schedule);

  std::vector<DestinationShard> destinations;
  destinations.reserve(count);
  std::uint32_t row = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i >= schedule.tiles) return unexpected(graph("C16 row reblocking needs more destination tiles"));
    const std::uint32_t rows = base + (i < extra ? 1U : 0U);
    const auto tile = static_cast<std::uint16_t>(i);
    const std::uint32_t bytes = rows * columns * 2U;
    const std::uint32_t address = IPU_TRY(allocate_from_occupied_arenas(occupied[tile], bytes, arenas, 8));
    schedule.allocations.push_back(Allocation{AllocationKind::home(), next, p0 + 1, kOpenEnd, address, bytes, tile});
    DestinationShard destination;
    destination.shard = RowShardPlacement{next, address, tile, static_cast<std::uint16_t>(row),
                                          static_cast<std::uint16_t>(rows), columns};
    for (const auto& source : sources) {
      // Only sources for which row_piece yields a piece overlapping this shard's rows are kept.
      if (auto piece = row_piece(source, source.row_start, source.rows, destination.shard.row_start,
                                 destination.shard.rows)) {
        destination.pieces.push_back(*piece);
      }
    }
    // Pieces are ordered by column, then by source row, so passes take them panel range by panel
    // range; the stable sort keeps input order on ties.
    std::stable_sort(destination.pieces.begin(), destination.pieces.end(), [](const Piece& a, const Piece& b) {
      const std::uint32_t a_row = std::uint32_t{a.source->row_start} + a.source_offset;
      const std::uint32_t b_row = std::uint32_t{b.source->row_start} + b.source_offset;
      return std::tie(a.source->column_start, a_row) < std::tie(b.source->column_start, b_row);
    });
    if (!pieces_tile_exactly(destination.pieces, rows, columns)) {
      return unexpected(graph(fmt::format("C16 row shard {}..{} has incomplete source coverage", row, row + rows)));
    }
    destinations.push_back(std::move(destination));
    ++next;
    row += rows;
  }

  // Passes: each destination tile's exchange window takes the remote pieces
  // of its one shard that fit; the rest wait for the next pass.
  for (;;) {
    // Loops until every destination has emitted all its pieces; each iteration appends exactly one
    // exchange and compute pair.
    const bool pending = std::any_of(destinations.begin(), destinations.end(), [](const DestinationShard& d) {
      return d.next_piece < d.pieces.size();
    });
    if (!pending) break;
    const std::uint64_t p = schedule.phases.size();
    std::vector<ExchangeTransfer> transfers;
    std::vector<KernelCommand> commands;
    for (auto& destination : destinations) {
      const RowShardPlacement& shard = destination.shard;
      // Each destination tile has its own window, so the cursor restarts for every destination in
      // every pass.
      std::uint32_t cursor = kExchangeWindowStart;
      while (destination.next_piece < destination.pieces.size()) {
        const Piece& piece = destination.pieces[destination.next_piece];
        const ReblockSource& source = *piece.source;
        const std::uint32_t n = piece.rows;
        const std::uint32_t h = source.rows;
        const std::uint32_t w = source.columns;
        if (w == 0 || w % 16 != 0) {
          return unexpected(graph("C16 reblocking requires source blocks divisible into 16-column panels"));
        }
        // The piece runs from its first row in panel 0 to row n - 1 of the last panel, in 32-byte
        // rows. For example, w 64, h 32, n 8 gives (3 * 32 + 8) * 32 = 3328 bytes.
        const std::uint32_t span_bytes = ((w / 16U - 1U) * h + n) * 32U;
        const bool remote = source.tile != shard.tile;
        if (remote) {
          if (span_bytes > kMaxTransferBytes) {
            return unexpected(
                CompileError::memory(fmt::format("row-shard fragment requires {} exchange bytes", span_bytes)));
          }
          // Only remote pieces use the window. A piece that does not fit ends this destination's
          // pass, and its remaining pieces wait, in order, for the next pass.
          if (cursor + span_bytes > kExchangeWindowEnd) break;
        }
        const TensorId source_view = next;
        const TensorId target_view = next + 1;
        // The source view aliases the source tensor from exchange phase p through the compute
        // phase, offset by the piece's first row within panel 0.
        schedule.allocations.push_back(Allocation{AllocationKind::home_alias(source.tensor), source_view, p, p + 2,
                                                  source.address + 32U * piece.source_offset, span_bytes,
                                                  source.tile});
        if (remote) {
          transfers.push_back(ExchangeTransfer{cursor, source_view, span_bytes, source.tile, shard.tile});
          // The next piece starts on a 32-byte boundary.
          cursor += (span_bytes + 31U) & ~31U;
        }
        // The target view covers this source's columns in the shard, starting 2 * rows *
        // column_start bytes in.
        schedule.allocations.push_back(Allocation{AllocationKind::home_alias(shard.tensor), target_view, p + 1, p + 2,
                                                  shard.address + 2U * shard.rows * source.column_start,
                                                  2U * shard.rows * w, shard.tile});
        // The kernel's argument words hold panel heights and row offsets in
        // 10 bits each. Checked once the piece is known to fit this pass, so
        // that a remote piece too large for one transfer reports that first.
        if (h >= kReblockLimit || shard.rows >= kReblockLimit || piece.target_offset >= kReblockLimit) {
          return unexpected(graph(
              fmt::format("row reblocking supports per-shard dimensions and offsets below {}", kReblockLimit)));
        }
        const bool a16 = source.layout == ReblockSource::A16;
        KernelCommand command;
        command.inputs = {source_view, source_view};
        // Packs h | shard rows << 10, target offset << 10, and n | panel count << 16. For example,
        // h 32, 34 shard rows, offset 5, n 8 and w 64 give 32 | 34816, 5120 and 8 | 262144.
        command.args = {h | (std::uint32_t{shard.rows} << 10), std::uint32_t{piece.target_offset} << 10,
                        n | ((w / 16U) << 16)};
        command.key = SpecializationKey{{h, shard.rows, n},
                                        a16 ? "reblock_f16_a16_to_a16" : "reblock_f16_c16_to_a16",
                                        a16 ? "A16 row-shard transition" : "C16 to A16 row reblocking"};
        command.alignment = 8;
        command.worker_count = 1;
        command.output = target_view;
        command.metadata = {{"label", "reblock GEMM output rows"},
                            {"row_start", fmt::to_string(source.row_start)},
                            {"column_start", fmt::to_string(source.column_start)},
                            {"copy_rows", fmt::to_string(n)}};
        command.tile = shard.tile;
        commands.push_back(std::move(command));
        ++destination.next_piece;
        // Each piece uses two ids, one for the source view and one for the target view.
        next += 2;
      }
    }
    // A pass is pushed even when all its pieces are local and it carries no transfers.
    detail::push_exchange_and_compute(schedule, std::move(transfers), std::move(commands));
  }

  std::vector<RowShardPlacement> shards;
  shards.reserve(destinations.size());
  for (const auto& destination : destinations) shards.push_back(destination.shard);
  return shards;
}

}  // namespace ipu::compiler
