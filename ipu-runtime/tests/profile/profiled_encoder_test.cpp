// Profiled packagings of the tiny encoder with its template regions, in the
// modes the tool uses: regions only, and Phase and Step records annotated
// with the regions. Inside template instances an exchange step is one
// record marked "includes_sync", and every tile samples once per record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../packaging/encoder_graph.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"

namespace ipu::runtime {
namespace {

using namespace testing;

// Returns the value of the first entry with the key, or nullopt. Comparing nullopt with "true"
// gives false, so a record without the key counts as unmarked.
std::optional<std::string> metadata_value(const package::ProfileStep& step, std::string_view key) {
  for (const auto& m : step.metadata) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

TEST(ProfiledTinyEncoder, PackagesInEveryModeWithTemplates) {
  const BuiltEncoder& encoder = tiny_encoder();
  ASSERT_FALSE(encoder.objects.empty());
  std::vector<ProfileRegion> regions;
  // One region per encoder stage, so the regions are only as valid as the stages' own phase spans.
  for (const auto& s : encoder.stages) regions.push_back({s.name, s.start, s.end});
  std::vector<bool> in_template(encoder.graph.schedule.phases.size(), false);
  for (const auto& t : encoder.templates) {
    // Each phase covered by a template instance is marked, indexed by phase number.
    for (const auto& r : t.phase_ranges) std::fill(in_template.begin() + r.start, in_template.begin() + r.end, true);
  }

  // Only the modes the tool uses are listed; graph granularity is not among them.
  const struct Mode {
    const char* what;
    ProfileOptions options;
  } modes[] = {
      {"regions only", ProfileOptions{ProfileOptions::Regions{regions}}},
      {"phase", ProfileOptions{ProfileOptions::Granularity{ProfileGranularity::Phase, regions}}},
      {"step", ProfileOptions{ProfileOptions::Granularity{ProfileGranularity::Step, regions}}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    // A null granularity selects the regions-only entry point. The trailing 1 is the invocation
    // count, which must be nonzero.
    const auto* granularity = std::get_if<ProfileOptions::Granularity>(&mode.options.mode);
    auto profiled = granularity == nullptr
                        ? package_graph_repeated_with_templates_profiled_regions(encoder.graph, encoder.objects,
                                                                                 encoder.templates, regions, 1)
                        : package_graph_repeated_with_templates_profiled_with_regions(
                              encoder.graph, encoder.objects, encoder.templates, regions, granularity->granularity, 1);
    ASSERT_TRUE(profiled.has_value()) << profiled.error().to_string();
    ASSERT_TRUE(profiled->application.validate().has_value());
    std::vector<std::string> outputs;
    for (const auto& b : profiled->application.outputs) outputs.push_back(b.name);
    // The profiled application appends the profile and completion outputs after the graph's own
    // output.
    EXPECT_EQ(outputs, (std::vector<std::string>{"pooler_output", "runtime-profile", "runtime-completion"}));

    const ProfiledPackageInput prepared =
        prepare_profiled_package(encoder.graph, mode.options, encoder.templates).value();
    // Preparing separately must reproduce the packaged layout, so preparation alone decodes a
    // packaged run's results.
    ASSERT_EQ(profiled->layout, prepared.layout);
    std::size_t marked = 0;
    for (std::size_t t = 0; t < prepared.layout.tiles.size(); ++t) {
      // The process stops if a tile's set flags do not match its records.
      check_profile_sample_count(prepared.profile_codes[t], prepared.layout.tiles[t], prepared.programs[t].tile);
      for (const auto& step : prepared.layout.tiles[t].steps) {
        // In regions-only mode no record is treated as an exchange, so no includes_sync mark is
        // expected there.
        const bool exchange = step.kind == 0 && granularity != nullptr;
        // numbers[1] holds the record's phase. The bounds check keeps a phase past the schedule
        // from indexing in_template.
        const bool inside = step.numbers[1] < in_template.size() && in_template[step.numbers[1]];
        const bool includes_sync = metadata_value(step, "includes_sync") == "true";
        ASSERT_EQ(includes_sync, exchange && inside) << step.name << " on tile " << t;
        // Inside an instance the sync is folded into the exchange record, so no separate sync
        // record (kind 2) may appear.
        ASSERT_FALSE(inside && step.kind == 2) << "a sync record inside an instance on tile " << t;
        marked += includes_sync ? 1 : 0;
      }
    }
    // Granularity modes must mark at least one record, and regions-only mode must mark none.
    EXPECT_EQ(marked > 0, granularity != nullptr);
  }
}

}  // namespace
}  // namespace ipu::runtime
