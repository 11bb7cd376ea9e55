// The built vantor program as a user sees it: its standard output read as
// JSON events, and its package file read back with the Cap'n Proto tool.
// Used by the process tests and by the benchmark of the tool.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"

namespace ipu::runtime::tool::testing {

// The built tool, the Cap'n Proto tool, the package schemas and the
// stand-in SDK (with the simulated device's configuration).
inline const std::filesystem::path kVantor = VANTOR_TOOL_PATH;
inline const std::filesystem::path kCapnp = VANTOR_CAPNP_TOOL;
inline const std::filesystem::path kSchemaDir = VANTOR_PACKAGE_SCHEMA_DIR;
inline const std::filesystem::path kStandinSdkFolder = VANTOR_STANDIN_SDK_DIR;

// One event the tool logged (IPU_LOG_FORMAT=json).
struct Event {
  std::string timestamp;  // RFC 3339, UTC, microseconds
  std::string level;
  std::string target;
  std::string message;
  nlohmann::json fields;  // without "message"
};

// The events of a run, in order; the lines of standard output that are
// not one go to `other_lines`.
inline std::vector<Event> parse_events(std::string_view out, std::vector<std::string>* other_lines = nullptr) {
  std::vector<Event> events;
  std::istringstream lines{std::string(out)};
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
      if (other_lines != nullptr) other_lines->push_back(line);
      continue;
    }
    Event e;
    e.timestamp = record.value("timestamp", "");
    e.level = record.value("level", "");
    e.target = record.value("target", "");
    e.fields = record.value("fields", nlohmann::json::object());
    e.message = e.fields.value("message", "");
    e.fields.erase("message");
    events.push_back(std::move(e));
  }
  return events;
}

// A run of the tool: its process and the events it logged.
struct ToolRun {
  ChildResult process;
  std::vector<Event> events;

  // The message of the last event the tool itself logged.
  std::string last_tool_event() const {
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if (e->target == "vantor") return e->message;
    return {};
  }
};

// The position of the first event with `message`, or -1.
inline long event_index(const std::vector<Event>& events, std::string_view message) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].message == message) return static_cast<long>(i);
  return -1;
}

inline const Event* find_event(const std::vector<Event>& events, std::string_view message) {
  const long i = event_index(events, message);
  return i < 0 ? nullptr : &events[static_cast<std::size_t>(i)];
}

inline std::size_t event_count(const std::vector<Event>& events, std::string_view message) {
  std::size_t n = 0;
  for (const Event& e : events) n += e.message == message;
  return n;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `capnp decode` of a file with one of the package schemas: its exit status.
inline int capnp_decode_status(const std::filesystem::path& file, std::string_view schema, std::string_view root) {
  ChildOptions options;
  options.standard_input = file;
  return run_child(kCapnp, {"decode", (kSchemaDir / schema).string(), std::string(root)}, {}, options).exit_status;
}

// A package file read back as JSON through `capnp convert`; discarded
// (is_discarded()) when the tool fails.
inline nlohmann::json package_json(const std::filesystem::path& file) {
  ChildOptions options;
  options.standard_input = file;
  const ChildResult r = run_child(
      kCapnp, {"convert", "binary:json", (kSchemaDir / "package.capnp").string(), "Application"}, {}, options);
  if (r.exit_status != 0) return nlohmann::json::parse("", nullptr, false);
  return nlohmann::json::parse(r.out, nullptr, false);
}

inline std::vector<std::string> package_binding_names(const nlohmann::json& package, std::string_view list) {
  std::vector<std::string> names;
  for (const auto& binding : package.at(std::string(list))) names.push_back(binding.at("name").get<std::string>());
  return names;
}

// A 64-bit field, which Cap'n Proto's JSON writes as a string.
inline std::uint64_t json_u64(const nlohmann::json& value) {
  return value.is_string() ? std::stoull(value.get<std::string>()) : value.get<std::uint64_t>();
}

// The bytes a binding list occupies on the host: per binding the largest
// host offset + length over its slices, summed.
inline std::uint64_t host_bytes(const nlohmann::json& package, std::string_view list) {
  std::uint64_t total = 0;
  for (const auto& binding : package.at(std::string(list))) {
    std::uint64_t extent = 0;
    for (const auto& slice : binding.at("slices"))
      extent = std::max(extent, json_u64(slice.at("hostOffset")) + json_u64(slice.at("length")));
    total += extent;
  }
  return total;
}

// The invocations of the "graph" host call; 0 without one.
inline std::uint64_t graph_invocations(const nlohmann::json& package) {
  for (const auto& call : package.at("hostExchange").at("calls"))
    if (call.at("name") == "graph") return json_u64(call.at("invocations"));
  return 0;
}

}  // namespace ipu::runtime::tool::testing
