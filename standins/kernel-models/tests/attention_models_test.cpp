// Flash attention composed by the real planners from Q, K and V row shards,
// run through the kernel models (pack, QK, block softmax, PV, merge, FP16
// conversion, unpack) and compared with softmax(Q K^T / sqrt(hd)) V in
// double: one key block and several (initial, middle and final merges), a
// head dimension that needs padding, two images, the head's 12-row queries,
// and the kernel names as the tool leaves them (variant suffix, shapes
// dropped).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ipu/compiler/attention.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "model_fixture.hpp"

namespace ipu::kernel_models {
namespace {

using testing::Graph;
using testing::Matrix;

struct AttentionCase {
  const char* what;
  std::uint16_t batch, keys, heads, head_dimension;
  std::uint16_t key_block_rows;    // 0: automatic
  std::uint16_t query_rows;        // 0: as many as keys
  std::uint16_t query_block_rows;  // 0: automatic
  bool renamed;                    // variant suffix on the names, no shapes
};

// softmax(Q K^T / sqrt(hd)) V per image and head, in double.
Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, std::size_t batch, std::size_t heads) {
  const std::size_t hd = q.columns / heads, queries = q.rows / batch, keys = k.rows / batch;
  Matrix out{q.rows, q.columns, std::vector<float>(q.values.size())};
  for (std::size_t b = 0; b < batch; ++b)
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t i = 0; i < queries; ++i) {
        std::vector<double> s(keys);
        for (std::size_t j = 0; j < keys; ++j) {
          for (std::size_t d = 0; d < hd; ++d) s[j] += double{q.at(b * queries + i, h * hd + d)} * k.at(b * keys + j, h * hd + d);
          s[j] /= std::sqrt(static_cast<double>(hd));
        }
        const double max = *std::max_element(s.begin(), s.end());
        double sum = 0;
        for (double& x : s) sum += x = std::exp(x - max);
        for (std::size_t d = 0; d < hd; ++d) {
          double o = 0;
          for (std::size_t j = 0; j < keys; ++j) o += s[j] / sum * v.at(b * keys + j, h * hd + d);
          out.at(b * queries + i, h * hd + d) = static_cast<float>(o);
        }
      }
  return out;
}

// What the tool does to the attention kernels before compiling them: tag
// them with the plan's variant; and what it does to layers it does not
// profile: drop the shapes, so only the names remain.
void rename_as_the_tool_does(compiler::Schedule& schedule, const compiler::FlashAttentionPlan& plan) {
  runtime::AttentionKernelVariant v{0xFFFF, 0, 0xFFFF, 0};
  for (const auto& t : plan.tasks) {
    v.small_query_rows = std::min(v.small_query_rows, t.query_rows);
    v.large_query_rows = std::max(v.large_query_rows, t.query_rows);
  }
  for (const auto& b : plan.key_value_blocks) {
    v.small_key_rows = std::min(v.small_key_rows, b.key_rows);
    v.large_key_rows = std::max(v.large_key_rows, b.key_rows);
  }
  for (compiler::Phase& phase : schedule.phases) {
    if (compiler::ComputePhase* compute = phase.compute()) {
      for (compiler::KernelCommand& c : compute->commands) {
        const std::string& k = c.key.kernel;
        if (k.starts_with("attention_") && !k.starts_with("attention_pack_") && !k.starts_with("attention_unpack_"))
          c.key.kernel += "_" + v.suffix();
      }
    }
  }
  schedule.discard_profile_metadata(0, schedule.phases.size());
}

TEST(AttentionModelsTest, ComposedAttentionMatchesSoftmaxAttention) {
  const AttentionCase cases[] = {
      {"one key block", 1, 16, 2, 32, 0, 0, 0, false},
      {"three key blocks: initial, middle and final merges", 1, 24, 2, 32, 8, 0, 0, false},
      {"head dimension 24 padded to 32, two images", 2, 16, 2, 24, 6, 0, 0, false},
      {"the head's 12 queries over 16 keys", 1, 16, 2, 32, 0, 12, 12, false},
      {"names as the tool leaves them", 1, 24, 2, 32, 8, 0, 0, true},
      {"names as the tool leaves them, small and large rows differ", 1, 23, 2, 32, 8, 0, 6, true},
  };
  for (const AttentionCase& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g(64);
    const std::uint16_t hidden = c.heads * c.head_dimension;
    const std::uint16_t queries = c.query_rows == 0 ? c.keys : c.query_rows;
    const Matrix q = testing::random_matrix(std::size_t{c.batch} * queries, hidden, 1, 1.5f);
    const Matrix k = testing::random_matrix(std::size_t{c.batch} * c.keys, hidden, 2, 1.5f);
    const Matrix v = testing::random_matrix(std::size_t{c.batch} * c.keys, hidden, 3);
    const auto q_shards = g.host_matrix("q", q, 8);
    const auto k_shards = g.host_matrix("k", k, 8);
    const auto v_shards = g.host_matrix("v", v, 8);
    const compiler::FlashAttentionConfig config{0x88000, 0xE8000, c.batch, c.query_rows, c.keys, hidden, c.heads,
                                                c.query_block_rows, c.key_block_rows, g.schedule.tiles};
    auto plan = compiler::append_flash_attention_from_a16_qkv_in_arenas(g.schedule, q_shards, k_shards, v_shards,
                                                                        config, g.policy.transient);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto out = compiler::append_flash_attention_to_a16_row_shards_in_arenas(g.schedule, *plan, g.policy.transient);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    if (c.key_block_rows != 0) {
      ASSERT_GT(plan->key_value_blocks.size(), std::size_t{c.batch} * c.heads);
    }
    if (c.renamed) rename_as_the_tool_does(g.schedule, *plan);

    ScheduleExecutor executor =
        g.run(KernelConstants{plan->head_dimension, plan->padded_head_dimension, plan->key_block_columns});
    const Matrix y = Graph::read_shards(executor, *out, q.rows, hidden);
    const Matrix expected = attention(q, k, v, c.batch, c.heads);
    // FP16 scores, probabilities and products: about a per cent of a value.
    testing::expect_close(y, expected, [](std::size_t) { return 0.02f; }, c.what);
  }
}

}  // namespace
}  // namespace ipu::kernel_models
