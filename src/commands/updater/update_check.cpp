/*
 * Runs the diagnostics update check. It builds the URL from compiled-in settings, sends one GET
 * through the shared HTTP client, and turns the collected Answer into an offer, none or an error
 * text. The Answer reads a body only for 2xx statuses other than 204, capped at 16 MiB. The finish
 * callback then decides in a fixed order: no head, 204, non-2xx, oversize, transport error, then
 * JSON.
 */
#include "commands/updater/update_check.hpp"

#include <memory>

#include <fmt/format.h>

#include "commands/updater/answer.hpp"
#include "context/state.hpp"
#include "context/settings.hpp"
#include "platform/http/reply_text.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"

namespace korvelan::commands::updater {

namespace {

constexpr std::string_view kCheckTarget = "korvelan_lib::commands::updater";
constexpr std::size_t kMaxAnswerBytes = 16u * 1024 * 1024;

// A non-object value, a missing member and a non-string member all read as "", so absent and
// mistyped fields are treated alike.
std::string string_member(const nlohmann::ordered_json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string send_error_text(const std::string& url, const std::expected<void, http::Error>& r) {
  // r can hold success while no head arrived, which gets its own wording instead of an error
  // message.
  const std::string why = r ? std::string("the server sent no response head") : r.error().message;
  return fmt::format("error sending request for url ({}): {}", url, why);
}

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["notes"] = info.notes;
  return j;
}

std::string update_check_url() {
  // The three parts are joined with no separator, so the constants must carry their own slashes.
  return fmt::format("{}{}{}", context::settings::kUpdateSiteUrl, context::settings::kUpdateCheckPath,
                     context::settings::kVersion);
}

void check_update_at(http::Client& client, const std::string& url,
                     std::function<void(Result<std::optional<UpdateInfo>>)> done) {
  log::debug(kCheckTarget, "[updater] check_update_linux: GET {}", url);
  auto want_body = [](std::uint16_t s) { return s >= 200 && s <= 299 && s != 204; };
  auto finish = [url, done = std::move(done)](Answer& a, std::expected<void, http::Error> r) {
    // Status 0 is checked first, since without a head nothing else in the Answer is meaningful.
    if (a.status == 0) return done(fail(send_error_text(url, r)));
    log::debug(kCheckTarget, "[updater] check_update_linux: status={}", http::status_text(a.status));
    if (a.status == 204) return done(std::optional<UpdateInfo>());
    if (a.status < 200 || a.status > 299)
      return done(fail(fmt::format("update check failed: HTTP {}", http::status_text(a.status))));
    // The size check comes before r, so an oversized answer reports the cap rather than the result
    // of the stopped read.
    if (a.too_large) return done(fail(fmt::format("error decoding response body: larger than {} bytes", kMaxAnswerBytes)));
    if (!r) return done(fail(fmt::format("error decoding response body: {}", r.error().message)));
    auto parsed = json::parse(a.body);
    if (!parsed) return done(fail(fmt::format("error decoding response body: {}", parsed.error())));
    UpdateInfo info{string_member(*parsed, "version"), string_member(*parsed, "notes")};
    // A 2xx answer without a non-empty version, including a JSON non-object, means "no update"
    // rather than an error.
    if (info.version.empty()) return done(std::optional<UpdateInfo>());
    done(std::optional<UpdateInfo>(std::move(info)));
  };
  http::Request req;
  req.url = url;
  client.send(std::move(req), std::make_shared<Answer>(kMaxAnswerBytes, want_body, std::move(finish)));
}

void check_update_linux(context::AppState& state, dispatch::Reply<Result<std::optional<UpdateInfo>>> done) {
  // Adapts the dispatcher Reply to the plain callback by copying it into the lambda.
  check_update_at(*state.http_client, update_check_url(),
                  [done](Result<std::optional<UpdateInfo>> r) { done(std::move(r)); });
}

}  // namespace korvelan::commands::updater
