// The log events a test reads: one capture serves every test program. A
// capture puts its own subscriber in place of the process's while alive and
// the previous one back when it goes, so tests that share a process see
// only their own events, and the filter of one never leaks into another.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu/support/log.hpp"

namespace ipu::log::testing {

class EventCapture {
 public:
  // Captures the events that pass `filter` (directives as SPDLOG_LEVEL
  // takes them), one formatted line each.
  explicit EventCapture(std::string_view filter = "info", Format format = Format::Plain)
      : lines_(std::make_shared<Lines>()), scope_(subscriber(filter, format, lines_)) {}

  ~EventCapture() { clear(); }  // the retired subscriber keeps the (now empty) list
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  // The lines captured so far, in order.
  std::vector<std::string> lines() const {
    const std::lock_guard lock(lines_->mutex);
    return lines_->lines;
  }
  void clear() {
    const std::lock_guard lock(lines_->mutex);
    lines_->lines.clear();
  }

  // How many lines contain `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Whether one line contains both texts.
  bool has(std::string_view a, std::string_view b = {}) const {
    for (const std::string& line : lines()) {
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    }
    return false;
  }
  // The lines that contain `message`, each with everything before the
  // message cut off (the time and level of a plain line).
  std::vector<std::string> named(std::string_view message) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      const std::size_t at = line.find(message);
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
  // Captured as JSON: the events whose message is `message`, in order.
  std::vector<nlohmann::ordered_json> with_message(std::string_view message) const {
    std::vector<nlohmann::ordered_json> found;
    for (const std::string& line : lines()) {
      nlohmann::ordered_json event = nlohmann::ordered_json::parse(line);
      if (event["fields"]["message"] == message) found.push_back(std::move(event));
    }
    return found;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  // The sink owns the list with the capture: an event begun on another
  // thread just as the capture ends still has somewhere to go.
  static Subscriber subscriber(std::string_view filter, Format format, std::shared_ptr<Lines> lines) {
    Subscriber s;
    if (auto parsed = Filter::parse(filter)) {
      s.filter = std::move(*parsed);
    } else {
      ADD_FAILURE() << "unparsable event filter \"" << filter << "\"";
    }
    s.format = format;
    s.sink = [lines = std::move(lines)](std::string_view line) {
      const std::lock_guard lock(lines->mutex);
      lines->lines.emplace_back(line);
    };
    return s;
  }

  std::shared_ptr<Lines> lines_;
  ScopedSubscriber scope_;
};

}  // namespace ipu::log::testing
