/*
 * Builds a bug report form from the app version, OS, machine id, hardware facts, redacted log
 * text, description and email, and posts it to the beacon service's /api/bug-report. Sending is
 * asynchronous: post_bug_report creates an HTTP client and passes it, with the completion
 * callback, to a StatusOnly handler. The handler decides the outcome from the response status
 * alone, logs it and then calls the callback. A client that cannot be created is reported through
 * the callback at once.
 */
#include "commands/bug_report/bug_report.hpp"

#include <memory>

#include <fmt/format.h>

#include "context/beacon_url.hpp"
#include "context/paths.hpp"
#include "context/settings.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/http/http.hpp"
#include "platform/http/reply_text.hpp"
#include "platform/log/log.hpp"
#include "telemetry/beacon.hpp"
#include "telemetry/redact.hpp"
#include "telemetry/system_facts.hpp"

namespace korvelan::commands::bug_report {

namespace {

constexpr std::string_view kTarget = "korvelan_lib::commands::bug_report";

// Hears the status only; the client lives until the exchange ends.
class StatusOnly final : public http::ResponseHandler {
 public:
  // Holding the client here keeps it alive until on_complete releases it.
  StatusOnly(std::shared_ptr<http::Client> client, std::string url, std::function<void(Result<void>)> done)
      : client_(std::move(client)), url_(std::move(url)), done_(std::move(done)) {}

  void on_head(const http::Head& head) override { status_ = head.status; }
  bool on_data(std::string_view) override { return false; }
  void on_complete(std::expected<void, http::Error> r) override {
    Result<void> outcome = judge(r);
    if (outcome) {
      log::info(kTarget, "submit_bug_report succeeded");
    } else {
      log::error(kTarget, "submit_bug_report failed: {}", outcome.error());
    }
    // The callback is moved out and the client released before the callback runs.
    auto done = std::move(done_);
    client_.reset();
    done(std::move(outcome));
  }

 private:
  Result<void> judge(const std::expected<void, http::Error>& r) const {
    // A status of 0 means no response head arrived; the reason is the transport error, or fixed
    // text if the transfer ended without one.
    if (status_ == 0) {
      const std::string why = r ? std::string("the server sent no response head") : r.error().message;
      return fail(fmt::format("error sending request for url ({}): {}", url_, why));
    }
    if (status_ >= 200 && status_ <= 299) return {};
    std::string_view kind = "HTTP status";
    // For example, 404 gives "HTTP status client error" and 302 gives plain "HTTP status".
    if (status_ >= 400 && status_ <= 499) kind = "HTTP status client error";
    else if (status_ >= 500 && status_ <= 599) kind = "HTTP status server error";
    // Only a 2xx answer means the service took the report.
    return fail(fmt::format("{} ({}) for url ({})", kind, http::status_text(status_), url_));
  }

  std::shared_ptr<http::Client> client_;
  std::string url_;
  std::function<void(Result<void>)> done_;
  std::uint16_t status_ = 0;
};

}  // namespace

FormFields bug_report_form(std::string os_version, std::string machine_id, std::string hardware_info,
                           std::string logs, std::string description, std::string email) {
  FormFields form;
  // Eight fields, always in this order.
  form.reserve(8);
  form.emplace_back("app_version", std::string(context::settings::kVersion));
  form.emplace_back("os", "linux");
  form.emplace_back("os_version", std::move(os_version));
  form.emplace_back("machine_id", std::move(machine_id));
  form.emplace_back("hardware_info", std::move(hardware_info));
  form.emplace_back("logs", std::move(logs));
  form.emplace_back("description", std::move(description));
  form.emplace_back("email", std::move(email));
  return form;
}

void post_bug_report(const std::string& base_url, FormFields form, std::function<void(Result<void>)> done) {
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/api/bug-report", base_url);
  req.form = std::move(form);
  auto client = http::Client::create({});
  // If the client cannot be created, no request is sent and done receives the error.
  if (!client) {
    log::error(kTarget, "submit_bug_report failed: {}", client.error());
    done(fail(client.error()));
    return;
  }
  auto shared = std::move(*client);
  auto handler = std::make_shared<StatusOnly>(shared, req.url, std::move(done));
  shared->send(std::move(req), std::move(handler));
}

void submit_bug_report(const std::string& description, const std::optional<std::string>& email,
                       std::optional<bool> send_logs, dispatch::Reply<Result<void>> done) {
  // Logs are sent unless send_logs is explicitly false.
  const bool with_logs = send_logs.value_or(true);
  const std::string machine_id = telemetry::telemetry_id(crypto::machine_fingerprint());
  // With logs off, no path is given, and redact_text receives nullopt.
  const std::optional<std::filesystem::path> log_path = with_logs ? context::app_log_file() : std::nullopt;
  log::info(kTarget, "submit_bug_report initiated send_logs={}", with_logs);
  const std::string hardware = telemetry::hardware_info_json(telemetry::read_hardware_info());
  std::string logs = telemetry::redact_text(log_path);
  auto form = bug_report_form(telemetry::os_long_version(), machine_id, hardware, std::move(logs), description,
                              email.value_or(""));
  post_bug_report(context::resolve_beacon_url(), std::move(form), [done](Result<void> r) { done(std::move(r)); });
}

}  // namespace korvelan::commands::bug_report
