#include "core/src/http/client_cert.hpp"

#include "platform/url/url.hpp"

namespace korvelan::http {

std::optional<HostPort> url_host_port(std::string_view url) {
  auto u = korvelan::url::Url::parse(url);
  if (!u || !u->host() || u->host_text().empty()) return std::nullopt;
  return HostPort{std::string(u->host_text()), u->port_or_default()};
}

const ClientCertMaterial* select_client_cert(const std::vector<ClientCertMaterial>& entries, std::string_view host,
                                             std::optional<std::uint16_t> port) {
  auto port_ok = [&](const ClientCertMaterial& e) { return !e.port || (port && *e.port == *port); };
  for (const auto& e : entries)
    if (!e.host.empty() && e.host == host && port_ok(e)) return &e;
  for (const auto& e : entries)
    if (e.host.empty() && port_ok(e)) return &e;
  return nullptr;
}

}  // namespace korvelan::http
