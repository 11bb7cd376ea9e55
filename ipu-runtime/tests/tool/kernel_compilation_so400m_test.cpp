// Kernel compilation at the full so400m shape: every kernel name the
// planners give its GEMMs (FP16, FP16 with FP8 weights, native FP8) and its
// attention is defined by the compiled objects and links.
#include <gtest/gtest.h>

#include <algorithm>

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
  elf::LinkOptions options;
  options.entry = "quarn_static_start";
  options.base = 0x4C018;
  options.retained = roots;
  const elf::LinkedImage image = elf::link(objects, options).value();
  for (const auto& name : roots) EXPECT_TRUE(image.symbols.contains(name)) << name;
  // The fixture covers each GEMM kind and the attention family.
  for (const std::string prefix : {"quarn_gemm_f16_init_rows_", "quarn_gemm_f16_f8w_init_rows_",
                                   "quarn_gemm_f8_accumulate_rows_", "quarn_attention_softmax_"}) {
    EXPECT_TRUE(std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return r.starts_with(prefix); }))
        << prefix;
  }
}

}  // namespace
}  // namespace ipu::runtime
