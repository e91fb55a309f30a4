#pragma once
// The proxy choice from the usual environment variables, shared by the HTTP engine and the
// WebSocket client. Each variable is read in upper case first, then in lower case; an empty value
// counts as unset (libcurl itself would read only the lower-case http_proxy).
//
//   auto env = ProxyEnv::from_environment();
//   proxy_for(env, "https", "api.example.com", 443)   // "http://proxy:3128", or none
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvelan::http {

struct ProxyEnv {
  std::string http_proxy;   // HTTP_PROXY / http_proxy
  std::string https_proxy;  // HTTPS_PROXY / https_proxy
  std::string all_proxy;    // ALL_PROXY / all_proxy
  std::string no_proxy;     // NO_PROXY / no_proxy

  static ProxyEnv from_environment();
  // The same, from any lookup (tests).
  static ProxyEnv from(const std::function<std::optional<std::string>(const char*)>& getenv);
};

// Whether `host` (a lower-case name, a dotted IPv4 address or an IPv6 address with or without
// brackets) is exempt by a NO_PROXY list: comma- or blank-separated entries, "*" for all hosts,
// a name matching itself and its sub-domains (a leading "." is ignored), an IP address, an IPv4
// CIDR block, and an optional ":port" on an entry.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::optional<std::uint16_t> port);

// The proxy for a URL of `scheme` ("http", "https"; "ws" and "wss" count as http and https) to
// `host`: HTTP_PROXY or HTTPS_PROXY by scheme, else ALL_PROXY; none when NO_PROXY exempts the host
// or nothing is set.
std::optional<std::string> proxy_for(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                     std::optional<std::uint16_t> port);

// The same for a whole URL (parsed with the WHATWG rules); none for a URL that does not parse.
std::optional<std::string> proxy_for_url(const ProxyEnv& env, std::string_view url);

}  // namespace korvelan::http
