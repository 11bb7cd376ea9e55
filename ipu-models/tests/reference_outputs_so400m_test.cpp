// The statistics of a generated so400m model: activations that reach the
// hundreds in the last layers (as in trained checkpoints), attention that
// stays peaked through all 27 layers and the head, and attention faults that
// move the pooled output below the checker's cosine.
#include <gtest/gtest.h>

#include "ipu/models/siglip_generator.hpp"
#include "reference_outputs_fixture.hpp"

namespace ipu::models {
namespace {

TEST(ReferenceOutputsSo400mTest, ActivationsGrowAndAttentionStaysPeaked) {
  const testing::GeneratedReference generated("so400m", so400m_siglip_config());
  const nlohmann::json stats = generated.statistics();
  ASSERT_EQ(stats["layers"].size(), 27u);
  double last_max = 0;
  for (const auto& layer : stats["layers"]) {
    EXPECT_LT(layer["attention_entropy_ratio"].get<double>(), 0.8) << layer.dump();
    last_max = layer["max_abs_activation"].get<double>();
  }
  EXPECT_GT(stats["layers"][0]["max_abs_activation"].get<double>(), 5.0);
  EXPECT_LT(stats["layers"][0]["max_abs_activation"].get<double>(), 50.0);
  EXPECT_GT(last_max, 150.0);
  EXPECT_LT(last_max, 2000.0);  // far inside FP16
  EXPECT_LT(stats["head"]["attention_entropy_ratio"].get<double>(), 0.9);
  for (const char* fault : {"uniform_attention", "scores_scaled_by_inverse_head_dim", "head_query_key_swapped"}) {
    EXPECT_LT(stats[fault]["pooler_output_cosine"].get<double>(), 0.98) << fault;
  }
}

}  // namespace
}  // namespace ipu::models
