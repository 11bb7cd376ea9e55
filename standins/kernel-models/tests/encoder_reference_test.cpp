// The SigLIP graph the builders make, run through the kernel models on the
// generated tiny model, against the Python generator's reference archive:
// the two must mean the same model (weight orientations, the head split of
// Q, K and V, the stacked projection of the pooling head, the LayerNorm
// parameters, the residuals), or the tool's end-to-end check would compare
// different things. The thresholds are the tool's defaults (0.2 absolute,
// cosine 0.995).
#include <memory>

#include "encoder_reference_fixture.hpp"

namespace ipu::kernel_models {
namespace {

using runtime::SiglipLinearPrecision;
using testing::EncoderGraph;
using testing::Graph;
using testing::ModelReference;

// Made once per test program; its folder is removed at exit.
const ModelReference& tiny() {
  static const auto reference = std::make_unique<ModelReference>("encoder-models", models::tiny_siglip_config());
  return *reference;
}

struct PrecisionCase {
  const char* what;
  SiglipLinearPrecision linear;
  float limit;  // largest absolute error
};

// FP8 weights (3-bit mantissas) move the largest outputs by a few tenths:
// their limit is wider, and the cosine of every output still has to hold.
const PrecisionCase kPrecisions[] = {
    {"f16", SiglipLinearPrecision::f16(), testing::kLimit},
    {"f143-expanded", SiglipLinearPrecision::f143_expanded(), 0.6f},
    {"f143-native with activation scale -4", SiglipLinearPrecision::f143_native(-4), 0.6f},
};

TEST(EncoderReferenceTest, OneLayerMatchesTheReferenceAtEveryVerifiedOutput) {
  const ModelReference& ref = tiny();
  for (const PrecisionCase& c : kPrecisions) {
    SCOPED_TRACE(c.what);
    EncoderGraph e;
    ASSERT_NO_FATAL_FAILURE(e.build(ref, 1, 1, false, {c.linear, c.linear, c.linear, c.linear}));
    ScheduleExecutor executor = e.g.run(e.constants());
    testing::expect_first_layer_matches(ref, executor, e, c.limit);
  }
}

TEST(EncoderReferenceTest, AllLayersPostNormAndPoolingHeadMatchTheReference) {
  const ModelReference& ref = tiny();
  EncoderGraph e;
  ASSERT_NO_FATAL_FAILURE(e.build(ref, 1, ref.weights.config().num_hidden_layers, true, {}));
  testing::expect_full_model_matches(ref, e);
}

TEST(EncoderReferenceTest, ABatchOfTwoAttendsWithinEachImage) {
  // Both images are the reference image: each must give the reference
  // output, which attention across the two images would not.
  const ModelReference& ref = tiny();
  const std::size_t layers = ref.weights.config().num_hidden_layers;
  EncoderGraph e;
  ASSERT_NO_FATAL_FAILURE(e.build(ref, 2, layers, false, {}));
  ScheduleExecutor executor = e.g.run(e.constants());
  const std::string last = fmt::format("encoder_layer_{:02}", layers - 1);
  testing::expect_matches(Graph::read_shards(executor, e.layers.back().output_shards, e.rows, e.hidden),
                          ref.tensor(last, 2), testing::kLimit, last);
}

}  // namespace
}  // namespace ipu::kernel_models
