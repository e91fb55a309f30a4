#pragma once
// An application handle that keeps every event the code under test emits, by name and payload.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/app_handle.hpp"

namespace korvelan::test_support {

class EventRecorder : public korvelan::dispatch::AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(m);
    events.emplace_back(std::string(event), payload);
  }
  // The events so far, in order; the recorder starts empty again.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> take() {
    std::lock_guard lk(m);
    return std::exchange(events, {});
  }
  int count(std::string_view name) {
    std::lock_guard lk(m);
    int n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

}  // namespace korvelan::test_support
