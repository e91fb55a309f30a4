#pragma once
// The application handle: what a command handler may ask of the running application.
// The window shell and the headless driver implement it.
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvelan::dispatch {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every window (the driver writes it as an event line).
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace korvelan::dispatch
