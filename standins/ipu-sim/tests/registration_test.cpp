// The executor a "sim:" device path selects: the program executor, the echo
// executor for "sim:echo", and the injected faults IPU_SIM_FAULT names.
#include <gtest/gtest.h>

#include "ipu/sim/echo_executor.hpp"
#include "ipu/sim/fixtures.hpp"
#include "ipu/sim/program_executor.hpp"
#include "ipu/sim/registration.hpp"
#include "ipu/support/testing/events.hpp"

namespace ipu::sim {
namespace {

TEST(Registration, SimPathsRunTheProgramsAndSimEchoOnlyMovesTransfers) {
  // Log events are captured at debug level so the fault message below can be checked.
  log::testing::EventCapture events("debug");
  const package::Application app = echo_application({});
  const MapEnv none;
  // A numbered path, sim:0, gets the program executor and sim:echo gets the echo executor. The
  // concrete type is checked through dynamic_cast.
  const auto programs = executor_for_path("sim:0", app, none);
  ASSERT_TRUE(programs) << programs.error().to_string();
  EXPECT_NE(dynamic_cast<ProgramExecutor*>(programs->get()), nullptr);
  const auto echo = executor_for_path("sim:echo", app, none);
  ASSERT_TRUE(echo);
  EXPECT_NE(dynamic_cast<EchoExecutor*>(echo->get()), nullptr);

  // A valid IPU_SIM_FAULT still yields an executor and logs the fault text.
  const MapEnv faulty{{"IPU_SIM_FAULT", "receive:3:1"}};
  const auto injected = executor_for_path("sim:0", app, faulty);
  ASSERT_TRUE(injected);
  EXPECT_TRUE(events.has("simulated device injects faults", "receive:3:1"));

  // A fault text the parser refuses makes executor_for_path fail, with the parser's message
  // wrapped as invalid device data.
  const MapEnv broken{{"IPU_SIM_FAULT", "receive:3"}};
  const auto refused = executor_for_path("sim:0", app, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid device data: injected fault \"receive:3\" is none of receive:EXCHANGE:CYCLES[:TILE], "
            "columns:KERNEL:FIRST:SECOND, weight-byte:BINDING:OFFSET:MASK, softmax-uniform or score-scale:head_dim");
}

}  // namespace
}  // namespace ipu::sim
