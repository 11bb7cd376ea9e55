// A schedule under construction with its host tensors, run through the
// schedule executor, and plain float references to compare the outputs
// with. Inputs are drawn already rounded to FP16, so the references see
// exactly what the device sees.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gemm_fixture.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/kernel_models/schedule_executor.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/support/half.hpp"

namespace ipu::kernel_models::testing {

using compiler::BlockPlacement;
using compiler::RowShardPlacement;

// A row-major matrix.
struct Matrix {
  std::size_t rows = 0, columns = 0;
  std::vector<float> values;

  float& at(std::size_t r, std::size_t c) { return values[r * columns + c]; }
  float at(std::size_t r, std::size_t c) const { return values[r * columns + c]; }
};

// Normal values times `scale`, rounded to FP16, deterministic from `seed`.
inline Matrix random_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 engine(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  Matrix m{rows, columns, std::vector<float>(rows * columns)};
  for (float& v : m.values) v = f16_to_f32(f32_to_f16(normal(engine)));
  return m;
}

// The element source of a matrix for the host block encoders; zero outside.
inline auto source_of(const Matrix& m) {
  return [&m](std::uint16_t r, std::uint16_t c) { return r < m.rows && c < m.columns ? m.at(r, c) : 0.0f; };
}

// Largest |actual - expected| against a per-element tolerance; reports the
// worst element.
inline void expect_close(const Matrix& actual, const Matrix& expected, const std::function<float(std::size_t)>& tolerance,
                         const std::string& what) {
  ASSERT_EQ(actual.values.size(), expected.values.size()) << what;
  std::size_t worst = 0;
  float worst_excess = -INFINITY;
  for (std::size_t i = 0; i < actual.values.size(); ++i) {
    const float error = std::fabs(actual.values[i] - expected.values[i]);
    const float excess = std::isnan(error) ? INFINITY : error - tolerance(i);
    if (excess > worst_excess) worst_excess = excess, worst = i;
  }
  EXPECT_LE(worst_excess, 0.0f) << what << ": element (" << worst / expected.columns << ", "
                                << worst % expected.columns << ") is " << actual.values[worst] << ", expected "
                                << expected.values[worst] << " within " << tolerance(worst);
}

// An in-place add_f16 on `tile`: destination += source, `words` 32-bit
// words (2 FP16 values each), split over the six workers.
inline compiler::KernelCommand add_command(std::uint16_t tile, compiler::TensorId destination,
                                           compiler::TensorId source, std::uint32_t words) {
  compiler::KernelCommand c;
  c.inputs = {destination, source};
  c.args = {words, words / 6, words % 6};
  c.key.kernel = "add_f16";
  c.alignment = 4;
  c.worker_count = 6;
  c.output = destination;
  c.tile = tile;
  return c;
}

// A graph under construction: its schedule, a memory policy like the
// encoder's and the host tensors that feed it.
struct Graph {
  explicit Graph(std::uint16_t tiles = 32) {
    schedule.tiles = tiles;
    policy = compiler::testing::ipu21_policy();
  }

  // A host matrix as A16 row shards of about `shard_rows` rows.
  std::vector<RowShardPlacement> host_matrix(const std::string& name, const Matrix& m, std::uint16_t shard_rows) {
    auto shards = runtime::append_host_a16_matrix_in_arenas(schedule, name, m.values, static_cast<std::uint16_t>(m.rows),
                                                            static_cast<std::uint16_t>(m.columns), shard_rows,
                                                            policy.resident, host);
    EXPECT_TRUE(shards.has_value()) << shards.error().to_string();
    return shards ? std::move(*shards) : std::vector<RowShardPlacement>{};
  }

  // A constant FP16 tensor over blocks of layout `kind`.
  void host_blocks(const std::string& name, const std::vector<BlockPlacement>& blocks, std::uint8_t kind,
                   const Matrix& m) {
    auto bytes = runtime::blocked_matrix_f16(blocks, kind, source_of(m));
    auto pushed = host.push(runtime::block_binding_typed(name, static_cast<std::uint16_t>(m.rows),
                                                          static_cast<std::uint16_t>(m.columns), blocks, "f16", 2),
                             std::move(bytes));
    EXPECT_TRUE(pushed.has_value()) << pushed.error().to_string();
  }

  // A new permanent Home allocation of `bytes` on `tile` in the resident
  // ranges; returns its tensor and address.
  std::pair<compiler::TensorId, std::uint32_t> place(std::uint16_t tile, std::uint32_t bytes) {
    compiler::TensorId next = 1;
    for (const auto& a : schedule.allocations) next = std::max(next, a.tensor + 1);
    auto address = compiler::find_free_region_in_arenas(schedule.allocations, tile, bytes, 0, compiler::kOpenEnd,
                                                        policy.resident, 8);
    EXPECT_TRUE(address.has_value()) << address.error().to_string();
    schedule.allocations.push_back(compiler::Allocation{compiler::AllocationKind::home(), next, 0, compiler::kOpenEnd,
                                                        address.value_or(0), bytes, tile});
    return {next, address.value_or(0)};
  }

  // A matrix as row shards on the tiles and rows of `like`.
  std::vector<RowShardPlacement> colocated_shards(const std::string& name, const Matrix& m,
                                                  const std::vector<RowShardPlacement>& like) {
    std::vector<RowShardPlacement> shards;
    std::vector<BlockPlacement> blocks;
    for (const RowShardPlacement& s : like) {
      const auto [tensor, address] = place(s.tile, 2u * s.rows * s.columns);
      shards.push_back(RowShardPlacement{tensor, address, s.tile, s.row_start, s.rows, s.columns});
      blocks.push_back(BlockPlacement{tensor, address, s.tile, 0, 0, s.row_start, s.rows, 0, s.columns});
    }
    host_blocks(name, blocks, 1, m);
    return shards;
  }

  // A matrix as C16 blocks of block_rows x block_columns, block b on tile
  // b mod tiles, with block rows and columns numbered like a GEMM output's.
  std::vector<BlockPlacement> c16_blocks(const std::string& name, const Matrix& m, std::uint16_t block_rows,
                                         std::uint16_t block_columns) {
    std::vector<BlockPlacement> blocks;
    for (std::uint16_t r = 0; r * block_rows < m.rows; ++r)
      for (std::uint16_t c = 0; c * block_columns < m.columns; ++c) {
        const auto tile = static_cast<std::uint16_t>(blocks.size() % schedule.tiles);
        const auto [tensor, address] = place(tile, 2u * block_rows * block_columns);
        blocks.push_back(BlockPlacement{tensor, address, tile, r, c, static_cast<std::uint16_t>(r * block_rows),
                                        block_rows, static_cast<std::uint16_t>(c * block_columns), block_columns});
      }
    host_blocks(name, blocks, 7, m);
    return blocks;
  }

  // Lowers the schedule, loads the host tensors and runs every phase.
  ScheduleExecutor run(KernelConstants constants = {}) {
    auto executor = ScheduleExecutor::create(schedule, constants);
    EXPECT_TRUE(executor.has_value()) << executor.error().to_string();
    auto loaded = executor->load(host);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    auto ran = executor->run();
    EXPECT_TRUE(ran.has_value()) << ran.error().to_string();
    return std::move(*executor);
  }

  // The rows x columns matrix held by row shards.
  static Matrix read_shards(ScheduleExecutor& executor, const std::vector<RowShardPlacement>& shards,
                            std::size_t rows, std::size_t columns) {
    std::vector<BlockPlacement> blocks;
    for (const RowShardPlacement& s : shards)
      blocks.push_back(BlockPlacement{s.tensor, s.address, s.tile, 0, 0, s.row_start, s.rows, 0, s.columns});
    return read_blocks(executor, blocks, 1, rows, columns);
  }

  // The matrix held by blocks of layout `kind` (1 for A16, 7 for C16).
  static Matrix read_blocks(ScheduleExecutor& executor, const std::vector<BlockPlacement>& blocks, std::uint8_t kind,
                            std::size_t rows, std::size_t columns) {
    Matrix m{rows, columns, std::vector<float>(rows * columns, NAN)};
    for (const BlockPlacement& b : blocks) {
      auto bytes = executor.read(b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2);
      EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
      if (!bytes) continue;
      for (std::uint32_t i = 0; i < std::uint32_t{b.rows} * b.columns; ++i) {
        const auto at = runtime::block_coordinates(kind, b.rows, b.columns, static_cast<std::uint16_t>(i));
        std::uint16_t h;
        std::memcpy(&h, bytes->data() + 2 * i, 2);
        m.at(b.row_start + at.row, b.column_start + at.column) = f16_to_f32(h);
      }
    }
    return m;
  }

  compiler::Schedule schedule;
  compiler::MemoryPolicy policy;
  runtime::HostTensorSet host;
};

// ------------------------------------------------------------------ references

// a (rows x inner) times b (inner x columns), in double.
inline Matrix product(const Matrix& a, const Matrix& b) {
  Matrix c{a.rows, b.columns, std::vector<float>(a.rows * b.columns)};
  for (std::size_t r = 0; r < a.rows; ++r)
    for (std::size_t n = 0; n < b.columns; ++n) {
      double sum = 0;
      for (std::size_t k = 0; k < a.columns; ++k) sum += double{a.at(r, k)} * b.at(k, n);
      c.at(r, n) = static_cast<float>(sum);
    }
  return c;
}

// Σ|a||b| of each output element: the scale of its rounding errors.
inline Matrix magnitude_product(const Matrix& a, const Matrix& b) {
  Matrix abs_a = a, abs_b = b;
  for (float& v : abs_a.values) v = std::fabs(v);
  for (float& v : abs_b.values) v = std::fabs(v);
  return product(abs_a, abs_b);
}

inline float gelu_tanh(float x) {
  return static_cast<float>(0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * double{x} * x * x))));
}

}  // namespace ipu::kernel_models::testing
