/*
 * Picks a proxy URL for a scheme and host from environment-style settings, honouring a NO_PROXY
 * exemption list. The settings are read into a ProxyEnv, from the real environment or from any
 * lookup function. proxy_for chooses by scheme and then consults the exemptions. no_proxy_matches
 * splits the list, and entry_matches compares one entry, which can be a wildcard, a name suffix,
 * an address or an IPv4 block, with an optional port.
 */
#include "platform/http/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/text/ascii.hpp"
#include "platform/url/url.hpp"

namespace korvelan::http {

namespace {

using text::ascii_lower;

std::string_view strip_brackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

bool ipv4_in_cidr(std::string_view host, std::string_view net, int bits) {
  in_addr a{}, n{};
  const std::string hs(host), ns(net);
  if (inet_pton(AF_INET, hs.c_str(), &a) != 1 || inet_pton(AF_INET, ns.c_str(), &n) != 1) return false;
  if (bits < 0 || bits > 32) return false;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ntohl(a.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

// An entry that names a port matches only a request with that same port. An entry without a port
// matches any port. Ports come from atoi, so a non-numeric port reads as 0.
bool entry_matches(std::string_view entry, std::string_view host, std::optional<std::uint16_t> port) {
  if (entry == "*") return true;
  // An optional port: "name:80", "[::1]:80" (a bare IPv6 address has several colons).
  std::optional<std::uint16_t> entry_port;
  std::string_view name = entry;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < name.size() && name[close + 1] == ':')
      entry_port = static_cast<std::uint16_t>(std::atoi(std::string(name.substr(close + 2)).c_str()));
    name = name.substr(1, close - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    const auto colon = name.find(':');
    entry_port = static_cast<std::uint16_t>(std::atoi(std::string(name.substr(colon + 1)).c_str()));
    name = name.substr(0, colon);
  }
  if (entry_port && port && *entry_port != *port) return false;
  if (entry_port && !port) return false;
  const std::string_view h = strip_brackets(host);
  // A slash marks a CIDR block. It is tested as IPv4 only, and the host is not compared by name.
  if (const auto slash = name.find('/'); slash != std::string_view::npos)
    return ipv4_in_cidr(h, name.substr(0, slash), std::atoi(std::string(name.substr(slash + 1)).c_str()));
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // An entry made only of dots becomes empty and matches nothing.
  if (name.empty()) return false;
  if (h == name) return true;
  // The suffix must start at a label boundary. "example.com" matches "api.example.com" but not
  // "badexample.com".
  return h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.';
}

}  // namespace

// The upper-case name wins. The lower-case name is read only when the upper-case one is unset or
// empty.
ProxyEnv ProxyEnv::from(const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto pick = [&](const char* upper, const char* lowercase) {
    for (const char* n : {upper, lowercase}) {
      auto v = getenv(n);
      if (v && !v->empty()) return *v;
    }
    return std::string();
  };
  ProxyEnv env;
  env.http_proxy = pick("HTTP_PROXY", "http_proxy");
  env.https_proxy = pick("HTTPS_PROXY", "https_proxy");
  env.all_proxy = pick("ALL_PROXY", "all_proxy");
  env.no_proxy = pick("NO_PROXY", "no_proxy");
  return env;
}

ProxyEnv ProxyEnv::from_environment() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

// The host and each entry are lower-cased, so matching ignores case. Runs of commas, spaces and
// tabs count as one separator. The `j > i` test skips the empty piece after trailing separators.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::optional<std::uint16_t> port) {
  const std::string h = ascii_lower(host);
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (no_proxy[i] == ',' || no_proxy[i] == ' ' || no_proxy[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < no_proxy.size() && no_proxy[j] != ',' && no_proxy[j] != ' ' && no_proxy[j] != '\t') ++j;
    if (j > i && entry_matches(ascii_lower(no_proxy.substr(i, j - i)), h, port)) return true;
    i = j;
  }
  return false;
}

std::optional<std::string> proxy_for(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                     std::optional<std::uint16_t> port) {
  const std::string s = ascii_lower(scheme);
  const std::string* chosen = nullptr;
  // An https URL with no HTTPS proxy falls back to ALL_PROXY, never to the HTTP proxy. A scheme
  // outside the four named ones can only get ALL_PROXY.
  if ((s == "http" || s == "ws") && !env.http_proxy.empty()) chosen = &env.http_proxy;
  if ((s == "https" || s == "wss") && !env.https_proxy.empty()) chosen = &env.https_proxy;
  if (!chosen && !env.all_proxy.empty()) chosen = &env.all_proxy;
  if (!chosen) return std::nullopt;
  // NO_PROXY is consulted only once a proxy has been chosen.
  if (!env.no_proxy.empty() && no_proxy_matches(env.no_proxy, host, port)) return std::nullopt;
  return *chosen;
}

std::optional<std::string> proxy_for_url(const ProxyEnv& env, std::string_view url) {
  // With no proxy set, the URL is never parsed. A URL without a host gets no proxy.
  if (env.http_proxy.empty() && env.https_proxy.empty() && env.all_proxy.empty()) return std::nullopt;
  auto u = url::Url::parse(url);
  if (!u || !u->host()) return std::nullopt;
  return proxy_for(env, u->scheme(), u->host_text(), u->port_or_default());
}

}  // namespace korvelan::http
