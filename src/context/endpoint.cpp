/*
 * Resolves a service base URL from an EndpointSpec by reading the environment afresh on each call:
 * the spec's override variable first, then the environment selector variable, then the spec's
 * production URL. endpoint_target runs the resolution and endpoint_label together and packs both
 * results into one JSON object.
 */
#include "context/endpoint.hpp"

#include <cstdlib>
#include <optional>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::context {

namespace {

// Unset and invalid UTF-8 both give nullopt, so the caller treats them alike and falls through to
// its next choice.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string resolve_endpoint(const EndpointSpec& spec) {
  if (auto over = env_text(spec.override_var)) {
    std::string_view trimmed = text::trim(*over);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto env = env_text("KORVELAN_ENV")) {
    std::string_view choice = text::trim(*env);
    // A selector of only spaces trims to empty and picks prod without a warning.
    if (choice.empty() || choice == "prod") return std::string(spec.prod);
    if (choice == "dev") return std::string(spec.dev);
    if (choice == "local") return std::string(spec.local);
    log::warn(spec.log_target, "KORVELAN_ENV={} unrecognized — falling back to default ({})", choice,
              "prod");
  }
  return std::string(spec.prod);
}

std::string_view endpoint_label(const EndpointSpec& spec, std::string_view url) {
  if (url == spec.prod) return "prod";
  if (url == spec.dev) return "dev";
  if (url == spec.local) return "local";
  return "custom";
}

nlohmann::ordered_json endpoint_target(const EndpointSpec& spec) {
  // The label is computed from the resolved URL, so an override equal to the dev URL is labelled
  // dev, not custom.
  std::string url = resolve_endpoint(spec);
  nlohmann::ordered_json out;
  out["url"] = url;
  out["label"] = std::string(endpoint_label(spec, url));
  return out;
}

}  // namespace korvelan::context
