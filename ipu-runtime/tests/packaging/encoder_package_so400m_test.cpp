// The first three so400m encoder layers with the post LayerNorm and the MAP
// head (on the generated checkpoint the benchmarks share), packaged with one
// template region per layer and kernel objects from the stand-in SDK. The
// package is pinned by its digest, taken before packaging was changed to
// hold less memory: such a change must leave it byte-identical.
#include <gtest/gtest.h>

#include "../../../benchmarks/so400m_model.hpp"
#include "encoder_graph.hpp"
#include "ipu/package/digest.hpp"
#include "ipu/runtime/packaging/package.hpp"

namespace ipu::runtime {
namespace {

using namespace testing;

TEST(PackageSo400mEncoder, FirstLayersAndTheHeadPackageAndValidate) {
  const models::SiglipWeights weights = models::SiglipWeights::open(vantor_bench::ensure_model()).value();
  const BuiltEncoder encoder = build_packaged_encoder(weights, 3);
  ASSERT_FALSE(encoder.objects.empty());
  auto app = package_graph_repeated_with_templates(encoder.graph, encoder.objects, encoder.templates, 1);
  ASSERT_TRUE(app.has_value()) << app.error().to_string();
  ASSERT_TRUE(app->validate().has_value());
  EXPECT_EQ(app->tiles.size(), 1472u);
  EXPECT_EQ(app->outputs.front().name, "pooler_output");
  EXPECT_EQ(app->resident.size(), encoder.graph.resident_bindings.size());
  EXPECT_EQ(package::hex_digest(package::build_digest(*app)), "4b963808a93785b5dca9e79d38f4bb16c2c9bfe0a0e4721fbdf44dc7b27bcc0f");
}

}  // namespace
}  // namespace ipu::runtime
