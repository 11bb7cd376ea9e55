// The so400m shape (a one-layer model of it: the layer's weights are those of
// the 27-layer model) through the graph the builders make and the kernel
// models, against the Python generator's reference: what the tiny model
// leaves out, a padded head dimension (72 of 80), many key blocks per head,
// a padded patch and intermediate size, 16 heads, and 61-row GEMM blocks.
#include "encoder_reference_fixture.hpp"

namespace ipu::kernel_models {
namespace {

TEST(EncoderReferenceSo400mTest, OneLayerPostNormAndPoolingHeadMatchTheReference) {
  models::SiglipVisionConfig config = models::so400m_siglip_config();
  config.num_hidden_layers = 1;
  const testing::ModelReference ref("encoder-models-so400m", config);
  testing::EncoderGraph e;
  ASSERT_NO_FATAL_FAILURE(e.build(ref, 1, 1, true, {}));
  ASSERT_NO_FATAL_FAILURE(testing::expect_full_model_matches(ref, e));
}

}  // namespace
}  // namespace ipu::kernel_models
