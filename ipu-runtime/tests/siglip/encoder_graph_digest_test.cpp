// The tiny graphs pinned by digest: the layers as the graph assembly appends
// them (with the residual deferral between them), then, where asked, the post
// LayerNorm and the MAP head. The digests were taken from builds whose
// planners searched the whole allocation list on every question; a planner
// that answers from an index instead must place every tensor exactly as they
// did. A graph changed on purpose needs its digest taken again.
#include <gtest/gtest.h>

#include <string>

#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/siglip/map_head.hpp"
#include "schedule_digest.hpp"
#include "siglip_fixture.hpp"

namespace ipu::runtime {
namespace {

using exchange::kC600Tiles;

struct PinnedGraph {
  const char* name;
  std::uint16_t batch;
  SiglipLinearPrecision precision;
  bool head;
  const char* digest;
};

// The graph of `pin` on `weights`, or an empty text after a failure.
std::string build_digest(const models::SiglipWeights& weights, const PinnedGraph& pin) {
  testing::GraphStart g(weights, pin.batch, kC600Tiles);
  const SiglipEncoderPrecision precision{pin.precision, pin.precision, pin.precision, pin.precision};
  const testing::BuiltLayers built = testing::append_layers(g, weights, 3, pin.batch, precision);
  if (built.layers.size() != 3) return {};
  if (pin.head) {
    auto post = append_siglip_post_layer_norm_with_memory_policy(g.schedule, built.layers.back().output_shards,
                                                                 weights, g.policy, g.host);
    if (!post) {
      ADD_FAILURE() << post.error().to_string();
      return {};
    }
    auto head = append_siglip_map_head_with_memory_policy(g.schedule, *post, weights, g.rows, g.row_block, kC600Tiles,
                                                          0x88000, 0xE8000, g.policy, g.host);
    if (!head) {
      ADD_FAILURE() << head.error().to_string();
      return {};
    }
  }
  return testing::graph_digest(g.schedule, g.host);
}

TEST(SiglipGraphDigest, TinyGraphsAreThoseOfTheWholeListSearches) {
  const PinnedGraph pins[] = {
      {"one image, FP16, with the head", 1, SiglipLinearPrecision::f16(), true,
       "de8aa815321ca0e35e6c73d3846651946f29df8f411ebee108e2a21011544216"},
      {"two images, FP8 weights expanded", 2, SiglipLinearPrecision::f143_expanded(), false,
       "5925968992f22490a883b58e8bfc2af33bcd76b62c6af34aecf212bce8c5db76"},
      {"one image, native FP8", 1, SiglipLinearPrecision::f143_native(-2), true,
       "91558b76df87bf4d3f4a045b23bd3b3966f48c59e554d042184f4664c10a1556"},
  };
  for (const PinnedGraph& pin : pins) {
    SCOPED_TRACE(pin.name);
    EXPECT_EQ(build_digest(testing::tiny_weights(), pin), pin.digest);
  }
}

}  // namespace
}  // namespace ipu::runtime
