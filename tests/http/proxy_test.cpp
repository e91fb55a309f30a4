// The proxy choice from the environment variables.
#include <gtest/gtest.h>

#include <map>

#include "platform/http/proxy.hpp"

namespace korvelan::http {
namespace {

// Upper-case HTTP_PROXY wins over http_proxy, but an empty HTTPS_PROXY counts as unset, so
// https_proxy supplies the https value. all_proxy and no_proxy are given only in lower case here.
TEST(ProxyEnv, UpperCaseFirstThenLowerCaseAndEmptyIsUnset) {
  const std::map<std::string, std::string> vars = {
      {"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}, {"HTTPS_PROXY", ""},
      {"https_proxy", "http://lower:2"}, {"all_proxy", "socks5h://all:3"}, {"no_proxy", "internal"}};
  // The lookup returns nullopt for names missing from the map, which models an unset variable.
  // That is distinct from the empty string given for HTTPS_PROXY.
  auto env = ProxyEnv::from([&](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(env.http_proxy, "http://upper:1");
  EXPECT_EQ(env.https_proxy, "http://lower:2");
  EXPECT_EQ(env.all_proxy, "socks5h://all:3");
  EXPECT_EQ(env.no_proxy, "internal");
}

// Each scheme picks its own variable: ws shares the http proxy and wss the https proxy. all_proxy
// is the fallback when the scheme's variable is empty.
TEST(ProxyEnv, ChoiceByScheme) {
  ProxyEnv env{.http_proxy = "http://h:1", .https_proxy = "http://s:2", .all_proxy = "", .no_proxy = ""};
  EXPECT_EQ(proxy_for(env, "http", "a.example", 80), "http://h:1");
  EXPECT_EQ(proxy_for(env, "ws", "a.example", 80), "http://h:1");
  EXPECT_EQ(proxy_for(env, "https", "a.example", 443), "http://s:2");
  EXPECT_EQ(proxy_for(env, "wss", "a.example", 443), "http://s:2");
  ProxyEnv all{.http_proxy = "", .https_proxy = "", .all_proxy = "http://all:3", .no_proxy = ""};
  EXPECT_EQ(proxy_for(all, "https", "a.example", 443), "http://all:3");
  // With every field left empty, no proxy is chosen at all.
  EXPECT_EQ(proxy_for(ProxyEnv{}, "http", "a.example", 80), std::nullopt);
  // The URL form matches the scheme regardless of case and ignores user info, port and path. Here
  // "HTTPS" selects the https proxy.
  EXPECT_EQ(proxy_for_url(env, "HTTPS://User:pw@A.Example:8443/x"), "http://s:2");
  // A string that does not parse as a URL yields nullopt rather than an error.
  EXPECT_EQ(proxy_for_url(env, "not a url"), std::nullopt);
}

// The cases cover exact names and dot-bounded suffixes. "notexample.com" and "example.com.evil"
// must not match. They also cover case folding, comma or space separators, exact IPv4 addresses,
// CIDR ranges, bracketed IPv6, and entries that hold only for one port. An empty list, or one of
// only commas, exempts nothing.
TEST(ProxyEnv, NoProxyEntries) {
  struct Case {
    const char* no_proxy;
    const char* host;
    std::optional<std::uint16_t> port;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "anything.example", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "api.example.com", 80, true},
      {".example.com", "api.example.com", 80, true},
      {".example.com", "example.com", 80, true},
      {"example.com", "notexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},
      {"EXAMPLE.com", "Example.COM", 80, true},
      {"a.test, b.test", "b.test", 80, true},
      {"a.test b.test", "b.test", 80, true},
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.2", 80, false},
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.1.2.3", 80, false},
      {"::1", "[::1]", 80, true},
      {"[::1]:8080", "[::1]", 8080, true},
      {"localhost:8080", "localhost", 8080, true},
      {"localhost:8080", "localhost", 9090, false},
      {"", "example.com", 80, false},
      {",,", "example.com", 80, false},
  };
  // The message names the failing entry and host, so a broken row can be found in the table.
  for (const auto& c : cases)
    EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host, c.port), c.exempt) << c.no_proxy << " / " << c.host;
  // proxy_for applies no_proxy: api.internal.test goes direct, while public.test still gets the
  // http proxy.
  ProxyEnv env{.http_proxy = "http://h:1", .https_proxy = "", .all_proxy = "", .no_proxy = "internal.test"};
  EXPECT_EQ(proxy_for(env, "http", "api.internal.test", 80), std::nullopt);
  EXPECT_EQ(proxy_for(env, "http", "public.test", 80), "http://h:1");
}

}  // namespace
}  // namespace korvelan::http
