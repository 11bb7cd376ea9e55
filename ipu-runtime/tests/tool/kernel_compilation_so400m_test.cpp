// Kernel compilation at the full so400m shape: every kernel name the
// planners give its GEMMs (FP16, FP16 with FP8 weights, native FP8) and its
// attention, and every name of a graph the SigLIP builders make from the
// generated so400m checkpoint, is defined by the compiled objects and links.
//
// The checkpoint is the one the benchmarks share (generated when missing).
#include <gtest/gtest.h>

#include <algorithm>

#include "../../../benchmarks/so400m_model.hpp"

#include "ipu/elf/linker.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"
#include "kernel_fixture.hpp"

namespace ipu::runtime {
namespace {

using namespace testing;

TEST(KernelObjectsLinkSo400m, EveryKernelNameOfTheGraphIsDefinedAndLinks) {
  elf::test::TempDir dir;
  const MapEnv environment = standin_env(dir);
  const GraphKernels graph = graph_kernels(kSo400mShape);
  const auto objects = compile_objects(graph.phases, std::vector{graph.attention}, graph.variant, environment).value();

  std::vector<std::string> roots = quarn_names(graph.phases);
  roots.insert(roots.end(), kRuntimeRoutines.begin(), kRuntimeRoutines.end());
  const elf::LinkedImage image = elf::link(objects, retaining(roots)).value();
  for (const auto& name : roots) EXPECT_TRUE(image.symbols.contains(name)) << name;
  // The fixture covers each GEMM kind and the attention family.
  for (const std::string prefix : {"quarn_gemm_f16_init_rows_", "quarn_gemm_f16_f8w_init_rows_",
                                   "quarn_gemm_f8_accumulate_rows_", "quarn_attention_softmax_"}) {
    EXPECT_TRUE(std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return r.starts_with(prefix); }))
        << prefix;
  }
}

// The first layer, a fused middle one and the last, the post LayerNorm and
// the MAP head, at each precision of the linears; the encoder's and the
// head's attention plans share one kernel family.
TEST(KernelObjectsLinkSo400m, EveryKernelNameOfTheEncoderGraphLinks) {
  static const models::SiglipWeights weights = models::SiglipWeights::open(vantor_bench::ensure_model()).value();
  elf::test::TempDir dir;
  const MapEnv environment = standin_env(dir);
  const auto expanded = SiglipLinearPrecision::f143_expanded();
  const auto native = SiglipLinearPrecision::f143_native(0);
  const SiglipEncoderPrecision precisions[] = {
      {}, {expanded, expanded, expanded, expanded}, {native, native, native, native}};
  for (const SiglipEncoderPrecision& precision : precisions) {
    SCOPED_TRACE(precision.debug());
    const SiglipGraphKernels graph = siglip_graph_kernels(weights, 3, precision);
    ASSERT_FALSE(graph.phases.empty());
    EXPECT_EQ(graph.variant.suffix(), "q9_12_k91_92");
    const auto objects = compile_objects(graph.phases, graph.attentions, graph.variant, environment);
    ASSERT_TRUE(objects.has_value()) << objects.error().to_string();

    std::vector<std::string> roots = quarn_names(graph.phases);
    roots.insert(roots.end(), kRuntimeRoutines.begin(), kRuntimeRoutines.end());
    const auto image = elf::link(*objects, retaining(roots));
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    for (const auto& name : roots) EXPECT_TRUE(image->symbols.contains(name)) << name;
  }
}

}  // namespace
}  // namespace ipu::runtime
