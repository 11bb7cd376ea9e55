// The executor on hand-made schedules: transfers land where the lowering
// addressed them (point to point and multicast, with explicit staging),
// compute steps read them there, untouched memory reads as FP16 NaN, and a
// failing kernel names its phase and tile.
#include <gtest/gtest.h>

#include <cstring>

#include "ipu/exchange/tile_programs.hpp"
#include "ipu/kernel_models/schedule_executor.hpp"
#include "ipu/support/half.hpp"
#include "model_fixture.hpp"

namespace ipu::kernel_models {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::ExchangeTransfer;
using compiler::KernelCommand;
using compiler::kOpenEnd;

// Each value becomes two bytes, low byte first, so four values fill one 8-byte allocation.
std::vector<std::uint8_t> halves(std::initializer_list<float> values) {
  std::vector<std::uint8_t> out;
  for (const float v : values) {
    const std::uint16_t h = f32_to_f16(v);
    out.push_back(static_cast<std::uint8_t>(h & 0xFF));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

// Reads in host byte order, which agrees with halves' low-byte-first layout on a little-endian
// host.
float half_at(const std::vector<std::uint8_t>& bytes, std::size_t i) {
  std::uint16_t h;
  std::memcpy(&h, bytes.data() + 2 * i, 2);
  return f16_to_f32(h);
}

// Tensor 1 (four FP16 values) on tile 0 goes to tiles 1 and 2 (one multicast
// into explicit staging) and to tile 3 (staged by its allocation); each adds
// it to its own tensor.
compiler::Schedule multicast_schedule() {
  compiler::Schedule s;
  s.tiles = 4;
  s.allocations = {
      Allocation{AllocationKind::home(), 1, 0, kOpenEnd, 0x88000, 8, 0},
      Allocation{AllocationKind::home(), 2, 0, kOpenEnd, 0x88100, 8, 1},
      Allocation{AllocationKind::home(), 3, 0, kOpenEnd, 0x88200, 8, 2},
      Allocation{AllocationKind::home(), 4, 0, kOpenEnd, 0x88300, 8, 3},
      Allocation{AllocationKind::exchange_staging(0), 1, 0, 2, 0x50200, 8, 3},
  };
  ExchangePhase exchange;
  // The first two transfers name 0x50040 themselves; the third has no address and relies on the
  // staging allocation.
  exchange.transfers = {ExchangeTransfer{0x50040, 1, 8, 0, 1}, ExchangeTransfer{0x50040, 1, 8, 0, 2},
                        ExchangeTransfer{std::nullopt, 1, 8, 0, 3}};
  ComputePhase compute;
  compute.operation_id = 1;
  compute.commands = {testing::add_command(1, 2, 1, 2), testing::add_command(2, 3, 1, 2), testing::add_command(3, 4, 1, 2)};
  s.phases.emplace_back(std::move(exchange));
  s.phases.emplace_back(std::move(compute));
  return s;
}

TEST(ScheduleExecutorTest, TransfersLandWhereTheLoweringAddressedThem) {
  auto executor = ScheduleExecutor::create(multicast_schedule(), {});
  ASSERT_TRUE(executor.has_value()) << executor.error().to_string();
  ASSERT_TRUE(executor->write(0, 0x88000, halves({1, 2, 3, 4})).has_value());
  // Each receiving tile holds 10, 20, 30, 40, so its sums with 1..4 should be 11..44.
  for (const auto& [tile, address] : {std::pair{1, 0x88100}, {2, 0x88200}, {3, 0x88300}}) {
    ASSERT_TRUE(executor->write(static_cast<std::uint16_t>(tile), address, halves({10, 20, 30, 40})).has_value());
  }
  ASSERT_TRUE(executor->run().has_value());
  for (const auto& [tile, address, staged] :
       {std::tuple{1, 0x88100, 0x50040}, {2, 0x88200, 0x50040}, {3, 0x88300, 0x50200}}) {
    SCOPED_TRACE(tile);
    const auto sum = executor->read(static_cast<std::uint16_t>(tile), address, 8).value();
    EXPECT_EQ(half_at(sum, 0), 11.0f);
    EXPECT_EQ(half_at(sum, 3), 44.0f);
    // The staged copy must still hold the sent values after the compute phase has read them.
    EXPECT_EQ(executor->read(static_cast<std::uint16_t>(tile), staged, 8).value(), halves({1, 2, 3, 4}));
  }
  // Memory nothing wrote reads as FP16 NaN.
  EXPECT_TRUE(std::isnan(half_at(executor->read(1, 0x60000, 2).value(), 0)));
}

TEST(ScheduleExecutorTest, AFailingKernelNamesItsPhaseAndTile) {
  compiler::Schedule s = multicast_schedule();
  // Phase 1 is the compute phase, after the exchange at index 0. Command 1 is tile 2's add, so the
  // error must name phase 1 and tile 2.
  s.phases[1].compute()->commands[1].args = {2, 1, 0};
  auto executor = ScheduleExecutor::create(s, {});
  ASSERT_TRUE(executor.has_value());
  auto ran = executor->run();
  ASSERT_FALSE(ran.has_value());
  // The text is compared exactly, including the repeated "kernel model:" prefix from the nested
  // error.
  EXPECT_EQ(ran.error().to_string(),
            "kernel model: phase 1 tile 2: kernel model: kernel add_f16 argument words 2, 1, 0 do not split 2 words "
            "over 6 workers");
}

TEST(ScheduleExecutorTest, ReceiveAddressesReadBackAsPatched) {
  const exchange::Topology topology = exchange::Topology::c600();
  const auto rows = exchange::point_to_point(topology, 0, 5, 4).value();
  exchange::Row row = exchange::finalize_point_receiver(rows.receiver, topology[0]).value();
  // Each address must read back unchanged after patching, across the three addresses tried.
  for (const std::uint32_t address : {0x50000u, 0x50040u, 0x57FFCu}) {
    ASSERT_TRUE(exchange::patch_receiver_address(row, address).has_value());
    EXPECT_EQ(receive_address(row), address);
  }
  // A default Row has neither address, so both lookups return nullopt.
  EXPECT_EQ(receive_address(exchange::Row{}), std::nullopt);
  EXPECT_EQ(send_address(exchange::Row{}), std::nullopt);
}

}  // namespace
}  // namespace ipu::kernel_models
