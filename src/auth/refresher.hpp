#pragma once
// The background task that renews the session's access token shortly before it expires. It
// never signs the user out and sends nothing to the UI: every failure is logged and retried.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "context/state.hpp"

namespace korvelan::auth {

struct RefresherTiming {
  std::chrono::seconds margin{120};                     // renew when this much or less is left
  std::chrono::milliseconds shortest{5000};             // never wait less between checks
  std::chrono::milliseconds signed_out{60000};          // wait while nobody is signed in
  std::chrono::milliseconds after_failure{60000};       // back-off after a failed renewal
};

// Runs until `stop` is stopped (or the account client cannot be built).
void token_refresher(std::shared_ptr<context::AppState> app, std::shared_ptr<context::AuthState> auth,
                     std::string base_url, std::stop_token stop, RefresherTiming timing = {});

}  // namespace korvelan::auth
