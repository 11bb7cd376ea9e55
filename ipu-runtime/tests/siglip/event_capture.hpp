// Collects the INFO and higher log events of the test program as JSON
// objects. The first capture installs the process-wide subscriber; later
// captures reuse it and start empty.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/support/log.hpp"

namespace ipu::runtime::testing {

class EventCapture {
 public:
  EventCapture() {
    static const bool installed = [] {
      log::Subscriber subscriber;
      subscriber.filter = log::Filter::info();
      subscriber.format = log::Format::Json;
      subscriber.sink = [](std::string_view line) {
        const std::lock_guard lock(mutex());
        lines().emplace_back(line);
      };
      return log::install(std::move(subscriber));
    }();
    if (!installed) ADD_FAILURE() << "another log subscriber was installed first";
    const std::lock_guard lock(mutex());
    lines().clear();
  }

  // The events with this message, in order.
  std::vector<nlohmann::ordered_json> with_message(std::string_view message) const {
    std::vector<nlohmann::ordered_json> found;
    const std::lock_guard lock(mutex());
    for (const std::string& line : lines()) {
      nlohmann::ordered_json event = nlohmann::ordered_json::parse(line);
      if (event["fields"]["message"] == message) found.push_back(std::move(event));
    }
    return found;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace ipu::runtime::testing
