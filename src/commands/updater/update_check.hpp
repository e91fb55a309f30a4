#pragma once
// The update check of the diagnostics screen: asks the product web site whether a version for
// Linux on x86-64 is offered and reports it with its notes. It downloads and installs nothing.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/bind.hpp"
#include "platform/base/result.hpp"

namespace korvelan::context {
class AppState;
}
namespace korvelan::dispatch {
class Dispatcher;
}
namespace korvelan::http {
class Client;
}

namespace korvelan::commands::updater {

struct UpdateInfo {
  std::string version;  // never empty
  std::string notes;    // "" when the answer has none
};
nlohmann::ordered_json to_json(const UpdateInfo& info);

// "https://<site>/api/update/linux/x86_64/<running version>".
std::string update_check_url();

// GET `url` on `client`; `done` hears (on the HTTP engine's thread) the offer, none (204, or a
// 2xx JSON answer without a non-empty "version" text) or the error text.
void check_update_at(korvelan::http::Client& client, const std::string& url,
                     std::function<void(Result<std::optional<UpdateInfo>>)> done);

// The command: check_update_at on the shared client with update_check_url().
void check_update_linux(context::AppState& state, dispatch::Reply<Result<std::optional<UpdateInfo>>> done);

void register_updater_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::updater
