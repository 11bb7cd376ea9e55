// What every process test checks of a run of the built tool: it was run,
// its standard output is events only, and it succeeded or stopped with one
// line naming the error.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vantor_process.hpp"

namespace ipu::runtime::tool::testing {

// The event of a run whose encoder prefix matched the Hugging Face reference outputs.
inline constexpr std::string_view kPassedEvent = "SigLIP encoder prefix passed against Hugging Face";

// Runs the built tool with exactly `environment`.
inline ToolRun run_vantor(const Environment& environment, const ChildOptions& options = {}) {
  ToolRun run{run_child(kVantor, {}, environment, options), {}};
  EXPECT_EQ(run.process.failure, "");
  std::vector<std::string> other_lines;
  run.events = parse_events(run.process.out, &other_lines);
  EXPECT_TRUE(other_lines.empty()) << "standard output that is not an event: " << other_lines.front();
  return run;
}

// The stop of a failed run: exit status 1 (no signal, no abort) and one
// line on standard error, "vantor: error: " and the error's debug form,
// which contains `text`.
inline void expect_stop(const ToolRun& run, std::string_view text) {
  EXPECT_EQ(run.process.signal, 0);
  EXPECT_EQ(run.process.exit_status, 1);
  const std::string& err = run.process.err;
  EXPECT_TRUE(err.starts_with("vantor: error: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_NE(err.find(text), std::string::npos) << "expected \"" << text << "\" in " << err;
}

inline void expect_success(const ToolRun& run) {
  EXPECT_EQ(run.process.signal, 0);
  EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
  EXPECT_EQ(run.process.err, "");
}

}  // namespace ipu::runtime::tool::testing
