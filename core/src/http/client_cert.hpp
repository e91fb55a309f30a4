#pragma once
// Client-certificate entries with their files read, and the choice of the entry a request uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelan::http {

// The TLS client identity of an entry.
struct ClientIdentity {
  std::string cert;                       // PEM text (PEM kind) or a DER PKCS#12 archive
  std::optional<std::string> key;         // PEM key (PEM kind only)
  std::optional<std::string> passphrase;  // of the PKCS#12 archive
  bool is_pem = false;
  bool operator==(const ClientIdentity&) const = default;
};

struct ClientCertMaterial {
  std::string host;                  // empty: any host
  std::optional<std::uint16_t> port;  // none: any port
  std::optional<ClientIdentity> identity;
  std::optional<std::string> ca;  // PEM text of extra trusted CA certificates
  bool operator==(const ClientCertMaterial&) const = default;
};

struct HostPort {
  std::string host;                   // as the URL parser serialises it (IPv6 in brackets)
  std::optional<std::uint16_t> port;  // explicit, else the scheme's default; none for other schemes
};

// Host and port of a URL by the WHATWG rules; none when it does not parse or has no host.
std::optional<HostPort> url_host_port(std::string_view url);

// The first entry for exactly this host whose port is unset or equal; else the first any-host
// entry with the same port rule; else none. Without a request port only port-less entries apply.
const ClientCertMaterial* select_client_cert(const std::vector<ClientCertMaterial>& entries, std::string_view host,
                                             std::optional<std::uint16_t> port);

}  // namespace korvelan::http
