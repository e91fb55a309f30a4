#pragma once
// The bug report: the user's description, an optional contact address, the application and
// machine facts and (unless declined) the redacted log, POSTed as one multipart form to the
// beacon service. Nothing is stored or retried.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/bind.hpp"
#include "platform/base/result.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::bug_report {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The eight text fields in their order: app_version, os, os_version, machine_id, hardware_info,
// logs, description, email.
FormFields bug_report_form(std::string os_version, std::string machine_id, std::string hardware_info,
                           std::string logs, std::string description, std::string email);

// POSTs `form` to "{base_url}/api/bug-report" with a new client of default settings and calls
// `done` once (from the HTTP engine's thread): success for a 2xx answer, else the error text of
// the failure or the status (the body is never read). Logs the outcome.
void post_bug_report(const std::string& base_url, FormFields form, std::function<void(Result<void>)> done);

// The command: description, email ("" when absent), sendLogs (true when absent).
void submit_bug_report(const std::string& description, const std::optional<std::string>& email,
                       std::optional<bool> send_logs, dispatch::Reply<Result<void>> done);

void register_bug_report_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::bug_report
