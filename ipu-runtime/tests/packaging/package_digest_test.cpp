// Packagings pinned by their application digest: the tiny encoder with one
// template region per layer (run twice, so the record patches wrap around)
// and without templates, three equal planner layers sharing one template
// body, and the tiny encoder profiled step by step (the relocation retry is
// held to the package of its graph relocated by hand in package_test.cpp).
// The digests were taken before packaging was changed to hold less memory;
// such a change must leave every package byte-identical.
// A package changed on purpose needs its digest taken again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "encoder_graph.hpp"
#include "ipu/package/digest.hpp"
#include "ipu/runtime/packaging/package.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"

namespace ipu::runtime {
namespace {

using namespace testing;

std::string digest_of(const Result<package::Application, DynError>& app) {
  if (!app) return "failed: " + app.error().to_string();
  return package::hex_digest(package::build_digest(*app));
}

TEST(PackageDigest, TinyEncoderPackagesAreUnchanged) {
  const BuiltEncoder& encoder = tiny_encoder();
  ASSERT_FALSE(encoder.objects.empty());
  EXPECT_EQ(digest_of(package_graph_repeated_with_templates(encoder.graph, encoder.objects, encoder.templates, 2)),
            "17907f7ef7e9a27395a36c4195f8d1f94de94a1b773ffa4469ffb8a49ffa57e2");
  EXPECT_EQ(digest_of(package_graph_repeated(encoder.graph, encoder.objects, 1)), "1f9099bf1a35d1b07f5748ea1d4739fed475a09c40860ade1ba2a6e0f6741a87");

  std::vector<ProfileRegion> regions;
  for (const auto& s : encoder.stages) regions.push_back({s.name, s.start, s.end});
  auto profiled = package_graph_repeated_with_templates_profiled_with_regions(
      encoder.graph, encoder.objects, encoder.templates, regions, ProfileGranularity::Step, 1);
  ASSERT_TRUE(profiled.has_value()) << profiled.error().to_string();
  EXPECT_EQ(package::hex_digest(package::build_digest(profiled->application)), "0c47ebe324465aba8dddffa18336c9384d2ef94562d227dc53bb629374dd2142");
}

TEST(PackageDigest, PlannerLayersSharingOneBodyAreUnchanged) {
  const auto layers = planner_layers();
  ASSERT_TRUE(layers.has_value()) << layers.error().to_string();
  EXPECT_EQ(digest_of(package_graph_repeated_with_templates(layers->graph, layers->objects, layers->templates, 2)), "6f4ff81c21ee6cd956ba78279544fcfa9b0c84cc0a172e79df2044dc54c17071");
}

}  // namespace
}  // namespace ipu::runtime
