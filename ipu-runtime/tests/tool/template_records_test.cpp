// Phase fingerprints (SipHash-1-3 of the call shapes, values derived apart
// from this code with an independent SipHash) and the grouping of encoder
// layers into static template records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipu/runtime/tool/template_records.hpp"

namespace ipu::runtime::tool {
namespace {

using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::KernelCommand;
using compiler::Phase;

// A command with `inputs` inputs and `args` argument words, its other fields
// from `salt` (which the fingerprint must ignore).
KernelCommand call(std::size_t inputs, std::size_t args, std::uint32_t salt = 0) {
  KernelCommand c;
  for (std::size_t i = 0; i < inputs; ++i) c.inputs.push_back(100 * salt + i);
  for (std::size_t i = 0; i < args; ++i) c.args.push_back(salt * 7 + static_cast<std::uint32_t>(i));
  c.key.kernel = "kernel_" + std::to_string(salt);
  c.key.shape = {salt};
  c.key.role = "role";
  c.output = 9000 + salt;
  c.tile = static_cast<std::uint16_t>(salt);
  c.metadata = {{"label", std::to_string(salt)}};
  return c;
}

Phase compute_phase_of(std::vector<KernelCommand> commands) {
  ComputePhase phase;
  phase.commands = std::move(commands);
  return phase;
}

TEST(PhaseFingerprint, HashesTheCallShapesWithSipHash13) {
  struct Case {
    const char* what;
    Phase phase;
    std::uint64_t expected;
  };
  ExchangePhase with_transfers;
  with_transfers.transfers.push_back({std::nullopt, 4, 64, 1, 2});
  const Case cases[] = {
      {"exchange", ExchangePhase{}, 0x68a914128e01e473ull},
      {"exchange with transfers", with_transfers, 0x68a914128e01e473ull},
      {"empty compute", compute_phase_of({}), 0x44bc103b1f8540edull},
      {"LayerNorm", compute_phase_of({call(2, 3)}), 0xab4a84b5500e3151ull},
      {"fused add and LayerNorm", compute_phase_of({call(3, 3)}), 0x1c7b44bba0439ebeull},
      {"two shapes", compute_phase_of({call(2, 3), call(1, 2)}), 0x8e64c2a4504577edull},
      {"two shapes, other order", compute_phase_of({call(1, 2), call(2, 3)}), 0x8e64c2a4504577edull},
      // Only the distinct shapes count, not how many commands have them, nor
      // tensors, arguments' values, names, tiles or metadata.
      {"repeated shapes, other fields", compute_phase_of({call(1, 2, 5), call(2, 3, 6), call(2, 3, 7), call(1, 2, 8)}),
       0x8e64c2a4504577edull},
  };
  for (const Case& c : cases) EXPECT_EQ(phase_fingerprint(c.phase), c.expected) << c.what;
}

TEST(PhaseFingerprint, TellsApartWhatGeneratedCodeDependsOn) {
  // Swapping a shape's two counts, or adding one, changes the fingerprint.
  EXPECT_NE(phase_fingerprint(compute_phase_of({call(2, 3)})), phase_fingerprint(compute_phase_of({call(3, 2)})));
  EXPECT_NE(phase_fingerprint(compute_phase_of({call(2, 3)})),
            phase_fingerprint(compute_phase_of({call(2, 3), call(2, 4)})));
  EXPECT_NE(phase_fingerprint(compute_phase_of({})), phase_fingerprint(ExchangePhase{}));
}

// A layer of `precision` whose phases have the fingerprints `prints`, at
// [start, start + prints.size()).
LayerTemplate layer(const SiglipEncoderPrecision& precision, std::vector<std::uint64_t> prints, std::uint64_t start) {
  const std::uint64_t end = start + prints.size();
  return {precision, std::move(prints), {start, end}};
}

TEST(GroupTemplateRecords, JoinsOnlyTheLastRecordOfEqualPrecisionAndFingerprints) {
  const SiglipEncoderPrecision f16{};
  const SiglipEncoderPrecision expanded{SiglipLinearPrecision::f143_expanded(), SiglipLinearPrecision::f143_expanded(),
                                        SiglipLinearPrecision::f143_expanded(), SiglipLinearPrecision::f143_expanded()};
  SiglipEncoderPrecision native_a = expanded;
  native_a.mlp_down = SiglipLinearPrecision::f143_native(-2);
  SiglipEncoderPrecision native_b = expanded;
  native_b.mlp_down = SiglipLinearPrecision::f143_native(-3);
  // The shapes of real layers: the first LayerNorm is plain in layer 0,
  // fused later, and only the last layer keeps its closing exchange and add.
  const std::vector<std::uint64_t> first{1, 2, 3, 4};
  const std::vector<std::uint64_t> middle{5, 2, 3, 4};
  const std::vector<std::uint64_t> last{5, 2, 3, 4, 0, 6};
  const std::vector<std::uint64_t> other{5, 2, 7, 4};

  struct Case {
    const char* what;
    std::vector<LayerTemplate> layers;
    std::vector<std::vector<std::size_t>> records;  // layer indices per record
  };
  auto layers_of = [](std::vector<std::pair<SiglipEncoderPrecision, std::vector<std::uint64_t>>> specs) {
    std::vector<LayerTemplate> out;
    std::uint64_t start = 7;  // after the embedding
    for (auto& [precision, prints] : specs) {
      out.push_back(layer(precision, prints, start));
      start = out.back().range.end;
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"no layer", {}, {}},
      {"one layer", layers_of({{f16, last}}), {{0}}},
      {"three uniform layers: first, middle and last differ in shape",
       layers_of({{f16, first}, {f16, middle}, {f16, last}}),
       {{0}, {1}, {2}}},
      {"many uniform layers share the middle record",
       layers_of({{f16, first}, {f16, middle}, {f16, middle}, {f16, middle}, {f16, last}}),
       {{0}, {1, 2, 3}, {4}}},
      {"resident F16 prefix 2 of 5: layers from 2 on are expanded FP8",
       layers_of({{f16, first}, {f16, middle}, {expanded, middle}, {expanded, middle}, {expanded, last}}),
       {{0}, {1}, {2, 3}, {4}}},
      {"A, B, A opens a third record", layers_of({{f16, middle}, {f16, other}, {f16, middle}}), {{0}, {1}, {2}}},
      {"a native activation scale is part of the precision",
       layers_of({{native_a, middle}, {native_a, middle}, {native_b, middle}}),
       {{0, 1}, {2}}},
      {"a layer with one more phase differs", layers_of({{f16, middle}, {f16, last}}), {{0}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TemplateRecord> records = group_template_records(c.layers);
    ASSERT_EQ(records.size(), c.records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
      const LayerTemplate& opener = c.layers[c.records[k].front()];
      EXPECT_EQ(records[k].precision, opener.precision);
      EXPECT_EQ(records[k].fingerprints, opener.fingerprints);
      std::vector<PhaseRange> ranges;
      for (std::size_t i : c.records[k]) ranges.push_back(c.layers[i].range);
      EXPECT_EQ(records[k].ranges, ranges) << "record " << k;
    }
  }
}

TEST(TemplateRegions, OneRegionPerRecordNamedByOrdinal) {
  std::vector<TemplateRecord> records(3);
  records[0].ranges = {{7, 40}};
  records[1].ranges = {{40, 70}, {70, 100}, {100, 130}};
  records[2].ranges = {{130, 165}};
  const std::vector<StaticTemplateRegion> regions = template_regions(records);
  ASSERT_EQ(regions.size(), 3u);
  // The ordinal, not a layer index: the third region starts at layer 4.
  EXPECT_EQ(regions[0], (StaticTemplateRegion{"siglip_encoder_layer_0", {{7, 40}}}));
  EXPECT_EQ(regions[1], (StaticTemplateRegion{"siglip_encoder_layer_1", {{40, 70}, {70, 100}, {100, 130}}}));
  EXPECT_EQ(regions[2], (StaticTemplateRegion{"siglip_encoder_layer_2", {{130, 165}}}));
}

}  // namespace
}  // namespace ipu::runtime::tool
