// A graph built by the real planners, shaped like the encoder's MLP blocks:
// an input matrix as row shards, then per layer a GEMM up, the relayout to
// row shards, a GEMM down, the relayout back and an affine LayerNorm, all on
// 1472 tiles under the encoder's IPU21 memory policy. Shared by the profile
// tests (tiny and so400m sizes) and the profile benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"
#include "../../../ipu-compiler/tests/gemm_fixture.hpp"

namespace ipu::runtime::test {

struct PlannerGraphShape {
  std::uint16_t rows = 0;          // tokens
  std::uint16_t hidden = 0;        // a multiple of 64
  std::uint16_t intermediate = 0;  // a multiple of 64
  std::uint16_t layers = 0;
};

inline constexpr PlannerGraphShape kTinyPlannerShape{16, 64, 128, 3};
// so400m: 729 tokens, hidden 1152, intermediate 4304 padded to 4352.
inline PlannerGraphShape so400m_shape(std::uint16_t layers) { return {729, 1152, 4352, layers}; }

struct PlannerGraph {
  ExecutableGraph graph;
  std::vector<PhaseRange> layers;  // each layer's phases
};

// Steps of planner_graph, named apart from the libraries' `detail`
// namespaces so that a test's using-directive cannot make those ambiguous.
namespace planner_graph_detail {

inline compiler::BlockedGemmSpec planner_gemm_spec(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns) {
  compiler::BlockedGemmSpec spec = compiler::testing::encoder_gemm_spec(rows, inner, columns);
  spec.profile_metadata = true;
  return spec;
}

inline Result<std::vector<compiler::RowShardPlacement>, DynError> planner_relayout(
    compiler::Schedule& s, const std::vector<compiler::BlockPlacement>& blocks, std::uint16_t columns,
    const compiler::MemoryPolicy& policy) {
  auto shards = compiler::append_c16_to_a16_row_shards_reblocked_in_arenas(s, blocks, columns, 32, policy.transient);
  if (!shards) return unexpected(DynError(shards.error()));
  return std::move(shards).value();
}

}  // namespace planner_graph_detail

inline Result<PlannerGraph, DynError> planner_graph(const PlannerGraphShape& shape) {
  using namespace compiler;
  namespace detail = planner_graph_detail;
  const std::array<std::uint8_t, 3> resident{2, 0, 1};
  const std::array<std::uint8_t, 3> transient{0, 1, 2};
  const MemoryPolicy policy = IPU_TRY(MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient));

  // The input: the output blocks of a first GEMM, relaid as row shards.
  auto first = plan_blocked_gemm(detail::planner_gemm_spec(shape.rows, shape.hidden, shape.hidden));
  if (!first) return unexpected(DynError(first.error()));
  PlannerGraph out;
  Schedule& s = out.graph.schedule;
  s = std::move(first->schedule);
  std::vector<RowShardPlacement> x = IPU_TRY(detail::planner_relayout(s, first->output_blocks, shape.hidden, policy));

  for (std::uint16_t layer = 0; layer < shape.layers; ++layer) {
    const std::uint64_t start = s.phases.size();
    auto up = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        s, x, detail::planner_gemm_spec(shape.rows, shape.hidden, shape.intermediate), policy);
    if (!up) return unexpected(DynError(up.error()));
    const auto mid = IPU_TRY(detail::planner_relayout(s, up->output_blocks, shape.intermediate, policy));
    IPU_TRY_VOID(end_tensor_lifetimes(s, up->output_blocks));
    auto down = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        s, mid, detail::planner_gemm_spec(shape.rows, shape.intermediate, shape.hidden), policy);
    if (!down) return unexpected(DynError(down.error()));
    IPU_TRY_VOID(end_tensor_lifetimes(s, mid));
    const auto y = IPU_TRY(detail::planner_relayout(s, down->output_blocks, shape.hidden, policy));
    IPU_TRY_VOID(end_tensor_lifetimes(s, down->output_blocks));
    auto norm = append_affine_layer_norm_f16_with_memory_policy(s, y, AffineLayerNormConfig{0x88000, 0xE8000, 1e-6F},
                                                                 policy);
    if (!norm) return unexpected(DynError(norm.error()));
    IPU_TRY_VOID(end_tensor_lifetimes(s, y));
    IPU_TRY_VOID(end_tensor_lifetimes(s, x));
    x = norm->output_shards;
    out.layers.push_back({start, s.phases.size()});
  }

  // The last row shards are the graph's output.
  const exchange::Topology topology = exchange::Topology::c600();
  package::Binding output{"output", "f16", {shape.rows, shape.hidden}, {}};
  std::uint64_t offset = 0;
  for (const RowShardPlacement& shard : x) {
    const std::uint64_t bytes = std::uint64_t{shard.rows} * shard.columns * 2;
    output.slices.push_back({offset, bytes, topology[shard.tile], shard.address});
    offset += bytes;
  }
  out.graph.output_bindings.push_back(std::move(output));
  return out;
}

}  // namespace ipu::runtime::test
