/*
 * Builds the telemetry beacon and sends it without waiting for an answer. The app version, the
 * distribution's display name and a hash of the machine fingerprint go into a compact JSON body,
 * which is POSTed from a fresh client. The Discard handler holds its own reference to that client,
 * so the client outlives the sender's local copy until the transfer ends.
 */
#include "telemetry/beacon.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/local_secret.hpp"
#include "platform/http/http.hpp"
#include "platform/json/writer.hpp"
#include "telemetry/system_facts.hpp"

namespace korvelan::telemetry {

namespace {

// Keeps the client alive until the transfer completes; the outcome is not looked at.
class Discard final : public http::ResponseHandler {
 public:
  explicit Discard(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}
  bool on_data(std::string_view) override { return false; }
  // Dropping the reference here lets the client go once the transfer has ended, whatever its
  // outcome.
  void on_complete(std::expected<void, http::Error>) override { client_.reset(); }

 private:
  std::shared_ptr<http::Client> client_;
};

}  // namespace

std::string telemetry_id(std::string_view machine_fingerprint) {
  return crypto::sha256_hex(fmt::format("korvelan-telemetry-id|{}", machine_fingerprint));
}

std::string beacon_body(std::string_view app_version, std::string_view machine_id, std::string_view os_version) {
  nlohmann::ordered_json j;
  j["app_version"] = std::string(app_version);
  j["machine_id"] = std::string(machine_id);
  // The operating system is always reported as "linux"; only its version text varies.
  j["os"] = "linux";
  j["os_version"] = std::string(os_version);
  return json::dump(j);
}

void send_telemetry_beacon(std::string_view base_url, std::string_view app_version,
                           std::string_view machine_fingerprint) {
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/api/telemetry", base_url);
  req.headers.emplace_back("Content-Type", "application/json");
  // Only the hash of the fingerprint goes into the body, never the raw fingerprint.
  req.body = beacon_body(app_version, telemetry_id(machine_fingerprint), os_display_name());
  auto client = http::Client::create({});
  // When no client can be created, the beacon is skipped without any report.
  if (!client) return;
  auto shared = std::move(*client);
  // The handler keeps its own copy of the pointer, so the client survives `shared` going out of
  // scope on return.
  shared->send(std::move(req), std::make_shared<Discard>(shared));
}

}  // namespace korvelan::telemetry
