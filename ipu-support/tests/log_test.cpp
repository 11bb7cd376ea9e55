#include "ipu/support/log.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipu/support/testing/events.hpp"

namespace ipu::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* spec;  // nullptr: unset
    std::string_view target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, "ipu_compiler", Level::Info, true},
      {nullptr, "ipu_compiler", Level::Debug, false},
      {"debug", "ipu_compiler", Level::Debug, true},
      {"DEBUG", "ipu_compiler", Level::Debug, true},
      {"warn", "ipu_compiler", Level::Info, false},
      {"info,ipu_compiler=trace", "ipu_compiler", Level::Trace, true},
      {"info,ipu_compiler=trace", "ipu_runtime", Level::Debug, false},
      {"ipu_runtime=debug", "ipu_runtime::siglip", Level::Debug, true},
      {"ipu_runtime=debug", "ipu_runtimes", Level::Debug, false},  // not a child module
      {"ipu_runtime=debug", "ipu_compiler", Level::Error, false},   // no matching directive
      {"debug,ipu_runtime::siglip=off", "ipu_runtime::siglip", Level::Error, false},
      {"debug,ipu_runtime::siglip=off", "ipu_runtime", Level::Debug, true},
      {"loud", "ipu_compiler", Level::Info, true},  // unparsable: info
      {"loud", "ipu_compiler", Level::Debug, false},
      {"ipu_compiler=", "ipu_compiler", Level::Debug, false},
      {"", "ipu_compiler", Level::Info, true},
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.spec) env.set("SPDLOG_LEVEL", c.spec);
    const Subscriber s = Subscriber::from_env(env);
    EXPECT_EQ(s.filter.enabled(c.target, c.level), c.enabled)
        << (c.spec ? c.spec : "(unset)") << " " << c.target << " " << level_name(c.level);
  }
}

TEST(LogFormat, SelectedOnlyByExactJson) {
  EXPECT_EQ(Subscriber::from_env(MapEnv{{"IPU_LOG_FORMAT", "json"}}).format, Format::Json);
  EXPECT_EQ(Subscriber::from_env(MapEnv{{"IPU_LOG_FORMAT", "JSON"}}).format, Format::Plain);
  EXPECT_EQ(Subscriber::from_env(MapEnv{{"IPU_LOG_FORMAT", "json "}}).format, Format::Plain);
  EXPECT_EQ(Subscriber::from_env(MapEnv{}).format, Format::Plain);
}

TEST(LogFormat, JsonLinesAreEscapedAndNonFiniteAsText) {
  SpanRecord span{"layer", {{"index", 3}}};
  Event e{Level::Info, "ipu_runtime::siglip", "stage \"done\"\n",
          {{"tile", std::uint16_t{1471}}, {"error", NAN}, {"ratio", 0.5}, {"name", "a\tb"}, {"ok", true}},
          {&span}};
  const std::string line = format_event(Format::Json, e, "2026-01-01T00:00:00.000000Z");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "ipu_runtime::siglip");
  EXPECT_EQ(j["fields"]["message"], "stage \"done\"\n");
  EXPECT_EQ(j["fields"]["tile"], 1471);
  EXPECT_EQ(j["fields"]["error"], "NaN");
  EXPECT_EQ(j["fields"]["ratio"], 0.5);
  EXPECT_EQ(j["fields"]["name"], "a\tb");
  EXPECT_EQ(j["fields"]["ok"], true);
  EXPECT_EQ(j["spans"][0]["name"], "layer");
  EXPECT_EQ(j["spans"][0]["index"], 3);
}

TEST(LogFormat, PlainLine) {
  Event e{Level::Warn, "ipu_compiler", "placed", {{"tile", 5}, {"tensor", "q"}}, {}};
  EXPECT_EQ(format_event(Format::Plain, e, "T"), "T  WARN ipu_compiler: placed tile=5 tensor=\"q\"");
}

TEST(LogFormat, FloatFieldsShowTheirShortestText) {
  Event e{Level::Info, "t", "m", {{"limit", 0.2f}, {"cosine", 0.995}, {"small", 1e-7f}, {"nan", std::nanf("")}}, {}};
  EXPECT_EQ(format_event(Format::Plain, e, "T"), "T  INFO t: m limit=0.2 cosine=0.995 small=1e-07 nan=nan");
  const auto j = nlohmann::json::parse(format_event(Format::Json, e, "T"));
  EXPECT_EQ(j["fields"]["limit"], 0.2);
}

// The process-wide installation can be seen only once per process, so the
// cases that start from nothing installed run in a child process started
// afresh from this program (not forked from it), whatever ran here before.
class FreshProcessDeathTests {
 public:
  FreshProcessDeathTests() : style_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~FreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, style_); }
  FreshProcessDeathTests(const FreshProcessDeathTests&) = delete;
  FreshProcessDeathTests& operator=(const FreshProcessDeathTests&) = delete;

 private:
  std::string style_;
};

// The first install holds: a later init_tracing changes nothing, fields of
// a filtered-out event are never built, and a span names only the events
// within it. The child reports what it saw on standard error (each line
// from its level on, past the time).
TEST(LogInstall, SecondInstallIgnoredAndFieldsLazy) {
  const FreshProcessDeathTests fresh;
  const auto report_first_install = [] {
    std::vector<std::string> lines;
    Subscriber s;
    s.filter = *Filter::parse("info");
    s.sink = [&](std::string_view line) { lines.emplace_back(line.substr(line.find(' ') + 1)); };
    const bool installed = install(std::move(s));
    init_tracing(MapEnv{{"SPDLOG_LEVEL", "trace"}});  // ignored: already installed
    const bool debug = enabled("ipu_compiler", Level::Debug);

    int evaluated = 0;
    auto costly = [&] {
      ++evaluated;
      return 1;
    };
    IPU_DEBUG("ipu_compiler", "hidden", {"x", costly()});
    const int evaluated_hidden = evaluated;
    {
      Span span(Level::Info, "ipu_runtime", "packaging", {{"tiles", 1472}});
      IPU_INFO("ipu_runtime", "shown", {"x", costly()});
    }
    IPU_INFO("ipu_runtime", "after");
    std::string report = fmt::format("[report]\ninstalled={} debug={} evaluated={},{}\n", installed, debug,
                                     evaluated_hidden, evaluated);
    for (const std::string& line : lines) report += line + "\n";
    report += "[end]\n";
    std::fputs(report.c_str(), stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(report_first_install(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("[report]\ninstalled=true debug=false evaluated=0,1\n"
                                   " INFO packaging{tiles=1472}: ipu_runtime: shown x=1\n"
                                   " INFO ipu_runtime: after\n[end]\n"));
}

// A scope's subscriber takes every event, with its own filter, while alive;
// when it ends the one before is back.
TEST(LogScope, NestedScopesSeeOnlyTheirOwnEventsAndRestoreTheOneBefore) {
  testing::EventCapture outer("info");
  IPU_INFO("ipu_runtime", "first");
  {
    testing::EventCapture inner("ipu_compiler=debug", Format::Json);
    EXPECT_FALSE(install(Subscriber{}));
    init_tracing(MapEnv{{"SPDLOG_LEVEL", "trace"}});  // ignored: the scope's subscriber is installed
    EXPECT_FALSE(enabled("ipu_compiler", Level::Trace));
    IPU_DEBUG("ipu_compiler", "planned", {"tile", 3});
    IPU_INFO("ipu_runtime", "seen by neither");
    const auto planned = inner.with_message("planned");
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0]["fields"]["tile"], 3);
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  EXPECT_FALSE(enabled("ipu_compiler", Level::Debug));
  IPU_INFO("ipu_runtime", "second");
  EXPECT_EQ(outer.named("ipu_runtime: "), (std::vector<std::string>{"ipu_runtime: first", "ipu_runtime: second"}));
}

// In a process with nothing installed, the end of the only scope drops
// events again and leaves `install` free.
TEST(LogScope, EndingTheOnlyScopeLeavesNothingInstalled) {
  const FreshProcessDeathTests fresh;
  const auto state_after_scope = [] {
    const auto quiet = [](std::string_view) {};
    bool during = false;
    {
      ScopedSubscriber scope(Subscriber{*Filter::parse("trace"), Format::Plain, quiet});
      during = enabled("ipu_runtime", Level::Trace);
    }
    const bool after = enabled("ipu_runtime", Level::Error);
    const bool installed = install(Subscriber{Filter::info(), Format::Plain, quiet});
    std::_Exit((during ? 1 : 0) + (after ? 2 : 0) + (installed ? 4 : 0));
  };
  EXPECT_EXIT(state_after_scope(), ::testing::ExitedWithCode(1 + 4), "");
}

TEST(LogScope, EndingOutOfOrderIsABrokenInvariant) {
  const auto out_of_order = [] {
    auto first = std::make_unique<testing::EventCapture>();
    testing::EventCapture second;
    first.reset();
  };
  EXPECT_DEATH(out_of_order(), "log subscriber scopes ended out of order");
}

// An event begun on another thread as a scope ends still finds that
// scope's subscriber and sink alive (a use after free the sanitizer run
// reports otherwise).
TEST(LogScope, EventsOfAnotherThreadOutliveTheScopes) {
  testing::EventCapture outer;
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop.load()) IPU_INFO("ipu_runtime", "tick", {"tiles", 1472});
  });
  // Scopes start and end until 100 of them caught an event of the thread.
  for (int caught = 0; caught < 100;) {
    testing::EventCapture inner;
    std::this_thread::yield();
    caught += inner.count("tick") > 0 ? 1 : 0;
  }
  stop = true;
  emitter.join();
}

}  // namespace
}  // namespace ipu::log
