#include <gtest/gtest.h>

#include "tool_test_util.hpp"

namespace ipu::runtime::tool {
namespace {

// The final layer output of so400m: 729 rows of 1152 columns.
TEST(SerializeA16RowShards, MatchesTheHostRowShardBytesAtSo400mSize) {
  const models::SiglipVisionConfig so400m = models::so400m_siglip_config();
  const auto side = static_cast<std::uint16_t>(so400m.image_size / so400m.patch_size);
  testing::expect_serialization_matches_host_shards(static_cast<std::uint16_t>(side * side),
                                                    static_cast<std::uint16_t>(so400m.hidden_size), 24);
}

}  // namespace
}  // namespace ipu::runtime::tool
