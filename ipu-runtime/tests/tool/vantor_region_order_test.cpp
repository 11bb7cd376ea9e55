// The built vantor program under every IPU21 transient region order it
// accepts (each sequence of one to three distinct regions): on the
// generated tiny model, one layer with its diagnostic outputs and all layers
// with the head each build, package and pass their verification on the
// simulated device. Where transient tensors go first decides where they lie
// under later operations' fixed buffers (a GEMM's accumulators live in the
// interleaved element), so each order is a different placement.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/compiler/memory.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "tool_test_util.hpp"
#include "vantor_process.hpp"
#include "vantor_process_checks.hpp"

namespace ipu::runtime::tool::testing {
namespace {

// One accepted order: the setting's text and its region codes.
struct Order {
  const char* setting;
  std::vector<std::uint8_t> codes;
};

const std::array<Order, 15> kOrders = {{
    {"ordinary-low", {0}},
    {"ordinary-low,interleaved", {0, 1}},
    {"ordinary-low,interleaved,ordinary-high", {0, 1, 2}},
    {"ordinary-low,ordinary-high", {0, 2}},
    {"ordinary-low,ordinary-high,interleaved", {0, 2, 1}},
    {"interleaved", {1}},
    {"interleaved,ordinary-low", {1, 0}},
    {"interleaved,ordinary-low,ordinary-high", {1, 0, 2}},
    {"interleaved,ordinary-high", {1, 2}},
    {"interleaved,ordinary-high,ordinary-low", {1, 2, 0}},
    {"ordinary-high", {2}},
    {"ordinary-high,ordinary-low", {2, 0}},
    {"ordinary-high,ordinary-low,interleaved", {2, 0, 1}},
    {"ordinary-high,interleaved", {2, 1}},
    {"ordinary-high,interleaved,ordinary-low", {2, 1, 0}},
}};

// The transient arenas the tool's policy (IPU21 over [0x58000, 0xE8000),
// resident order 2, 0, 1) has under `codes`, as its policy event shows them.
std::string transient_arenas(const std::vector<std::uint8_t>& codes) {
  constexpr std::array<std::uint8_t, 3> kResident{2, 0, 1};
  return compiler::debug(compiler::MemoryPolicy::ipu21(0x58000, 0xE8000, kResident, codes).value().transient);
}

// A run that passed: the order reached the policy, and the verification
// of the run's shape passed.
void expect_passed(const ToolRun& run, const Order& order, bool full_model) {
  expect_success(run);
  const Event* policy = find_event(run.events, "configured encoder tile-memory policy");
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->fields.at("transient"), transient_arenas(order.codes));
  EXPECT_EQ(run.last_tool_event(), kPassedEvent);
  const Event* passed = find_event(run.events, kPassedEvent);
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(passed->fields.at("full_model"), full_model);
}

TEST(VantorRegionOrder, EveryTransientOrderPassesOnTheSimulatedDevice) {
  // One model, reference and kernel cache for every run. FP16 weights keep
  // every run within the default thresholds.
  const TempDir dir;
  const models::SiglipVisionConfig config = models::tiny_siglip_config();
  ASSERT_TRUE(models::write_siglip_model(dir / "model", config, 11));
  ASSERT_TRUE(models::write_reference_archive(dir / "reference.safetensors", config, 11, 1));
  const auto outputs = models::write_reference_outputs(dir / "model", dir / "reference.safetensors");
  ASSERT_TRUE(outputs) << outputs.error().to_string();
  const Environment base{{"POPLAR_SDK_ENABLED", kStandinSdkFolder.string()},
                         {"IPU_KERNEL_CACHE", (dir / "kernel-cache").string()},
                         {"TMPDIR", dir.path().string()},
                         {"IPU_LOG_FORMAT", "json"},
                         {"IPU_SIGLIP_MODEL", (dir / "model").string()},
                         {"IPU_SIGLIP_REFERENCE", (dir / "reference.safetensors").string()},
                         {"IPU_SIGLIP_WEIGHT_STORAGE", "f16"},
                         {"IPU_DEVICE", "sim:0"},
                         {"IPU_CONFIG", (kStandinSdkFolder / "device-config.ipucfg").string()}};

  struct Shape {
    const char* name;
    Environment settings;
    bool full_model;
  };
  const Shape shapes[] = {
      {"one layer", {}, false},
      {"all layers and the head", {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", ""}}, true},
  };
  for (const Order& order : kOrders) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(order.setting) + ", " + shape.name);
      Environment environment = base;
      environment.insert(shape.settings.begin(), shape.settings.end());
      environment["IPU_SIGLIP_TRANSIENT_ORDER"] = order.setting;
      expect_passed(run_vantor(environment), order, shape.full_model);
    }
  }
}

}  // namespace
}  // namespace ipu::runtime::tool::testing
