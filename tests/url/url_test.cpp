#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "importers/form_encoding.hpp"
#include "support/sanitizer.hpp"
#include "platform/url/form.hpp"
#include "platform/url/url.hpp"

namespace {

namespace url = korvelan::url;

TEST(UrlParse, FailuresCarryTheirKindsMessage) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"https://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://a:99999/", "invalid port number"},
      {"http://a:8o/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"sc://a<b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://\xc2\xad/", "invalid international domain name"},
      {"example.com/docs", "relative URL without a base"},
      {"", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto r = url::parse(c.input);
    ASSERT_FALSE(r.has_value()) << c.input << " parsed as " << r->href();
    EXPECT_EQ(r.error(), c.message) << c.input;
  }
  auto opaque_base = url::Url::parse("mailto:someone");
  ASSERT_TRUE(opaque_base);
  auto rel = url::Url::parse("x/y", *opaque_base);
  ASSERT_FALSE(rel);
  EXPECT_EQ(url::error_text(rel.error()), "relative URL with a cannot-be-a-base base");
  EXPECT_EQ(url::Url::parse("#frag", *opaque_base)->href(), "mailto:someone#frag");
  EXPECT_EQ(url::error_text(url::ParseError::host_on_opaque_url),
            "a cannot-be-a-base URL doesn\u2019t have a host to set");
  EXPECT_EQ(url::error_text(url::ParseError::too_long), "URLs more than 4 GB are not supported");
}

TEST(UrlParse, AccessorsOfASpecialUrl) {
  auto u = url::Url::parse("\t HTTPS://Us%65r:p@ss@EXAMPLE.com:443/a/./b/../c?q=1#f \n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://Us%65r:p%40ss@example.com/a/c?q=1#f");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_TRUE(u->is_special());
  EXPECT_EQ(u->username(), "Us%65r");
  EXPECT_EQ(u->password(), "p%40ss");
  ASSERT_TRUE(u->host());
  EXPECT_EQ(u->host()->kind, url::HostKind::domain);
  EXPECT_EQ(u->host_text(), "example.com");
  EXPECT_FALSE(u->port());
  EXPECT_EQ(u->port_or_default(), 443);
  EXPECT_EQ(u->path(), "/a/c");
  ASSERT_EQ(u->segment_count(), 2u);
  EXPECT_EQ(u->segment(1), "c");
  EXPECT_EQ(*u->query(), "q=1");
  EXPECT_EQ(*u->fragment(), "f");
}

TEST(UrlParse, HostKindsPortsAndOpaquePaths) {
  struct Case {
    const char* input;
    std::optional<url::HostKind> kind;
    const char* host;
    std::optional<std::uint16_t> port;
    bool opaque;
    const char* path;
  };
  const Case cases[] = {
      {"http://[0:0::1]:8080/x", url::HostKind::ipv6, "[::1]", 8080, false, "/x"},
      {"http://0x7F.1/", url::HostKind::ipv4, "127.0.0.1", std::nullopt, false, "/"},
      {"sc://H%41st:1/", url::HostKind::opaque, "H%41st", 1, false, "/"},
      {"file:///C|/x", url::HostKind::empty, "", std::nullopt, false, "/C:/x"},
      {"http://b\xc3\xbc" "cher.de/", url::HostKind::domain, "xn--bcher-kva.de", std::nullopt, false,
       "/"},
      {"mailto:a@b.c", std::nullopt, "", std::nullopt, true, "a@b.c"},
      {"sc:/a/b", std::nullopt, "", std::nullopt, false, "/a/b"},
  };
  for (const auto& c : cases) {
    auto u = url::Url::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->host() ? std::optional(u->host()->kind) : std::nullopt, c.kind) << c.input;
    EXPECT_EQ(u->host_text(), c.host) << c.input;
    EXPECT_EQ(u->port(), c.port) << c.input;
    EXPECT_EQ(u->has_opaque_path(), c.opaque) << c.input;
    EXPECT_EQ(u->path(), c.path) << c.input;
  }
  EXPECT_EQ(url::Url::default_port("wss"), 443);
  EXPECT_EQ(url::Url::default_port("ftp"), 21);
  EXPECT_FALSE(url::Url::default_port("file"));
  EXPECT_FALSE(url::Url::default_port("sc"));
}

TEST(UrlParse, EmptyAndAbsentQueryAndFragmentDiffer) {
  auto empty = url::Url::parse("http://a/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query(), std::optional<std::string>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string>(""));
  EXPECT_EQ(empty->href(), "http://a/?#");
  auto none = url::Url::parse("http://a/");
  EXPECT_FALSE(none->query());
  EXPECT_FALSE(none->fragment());
}

TEST(UrlParse, AppendQueryPairs) {
  struct Case {
    const char* input;
    std::vector<url::FormPair> pairs;
    const char* href;
  };
  const Case cases[] = {
      {"HTTPS://Auth.example:443/authorize", {{"response_type", "code"}, {"scope", "a b"}},
       "https://auth.example/authorize?response_type=code&scope=a+b"},
      {"https://a/x?", {{"k", "v&w"}}, "https://a/x?k=v%26w"},
      {"https://a/x?tenant=1#frag", {{"k", "~*"}}, "https://a/x?tenant=1&k=%7E*#frag"},
      {"https://a/x?tenant=1", {}, "https://a/x?tenant=1"},
  };
  for (const auto& c : cases) {
    auto u = url::Url::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    u->append_query_pairs(c.pairs);
    EXPECT_EQ(u->href(), c.href);
  }
}

TEST(Form, EncodersKeepTheirOwnCharacterSets) {
  struct Case {
    const char* text;
    const char* standard;
    const char* imported;
  };
  const Case cases[] = {
      {"", "", ""},
      {"A-z_0.9", "A-z_0.9", "A-z_0.9"},
      {"~", "%7E", "~"},
      {"*", "*", "%2A"},
      {"a b", "a+b", "a+b"},
      {"100%", "100%25", "100%25"},
      {"&+/\n", "%26%2B%2F%0A", "%26%2B%2F%0A"},
      {"\xc3\xa9\xe2\x82\xac", "%C3%A9%E2%82%AC", "%C3%A9%E2%82%AC"},
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80", "%F0%9F%98%80"},
      {"{{token}}", "%7B%7Btoken%7D%7D", "%7B%7Btoken%7D%7D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::form_urlencode(c.text), c.standard) << c.text;
    EXPECT_EQ(korvelan::importers::form_encode_component(c.text), c.imported) << c.text;
  }
  std::vector<url::FormPair> form = {{"grant_type", "client_credentials"}, {"scope", ""}};
  EXPECT_EQ(url::form_serialize(form), "grant_type=client_credentials&scope=");
}

TEST(Form, ParseSplitsDecodesAndReplacesInvalidUtf8) {
  using Pairs = std::vector<url::FormPair>;
  struct Case {
    const char* text;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"&&email=z&", {{"email", "z"}}},
      {"a=1&b", {{"a", "1"}, {"b", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"e+mail=a%40b%2", {{"e mail", "a@b%2"}}},
      {"%FF=%C3%A9%C3", {{"\xef\xbf\xbd", "\xc3\xa9\xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(url::form_parse(c.text), c.pairs) << c.text;
}

// A quadratic step anywhere would take minutes on these inputs; linear parsing takes
// milliseconds, so the bound is loose enough for a busy machine.
TEST(UrlParse, MegabyteInputsParseInLinearTime) {
  KORVELAN_SKIP_UNDER_SANITIZER();
  const std::size_t mb = 1 << 20;
  auto repeat = [](std::string_view s, std::size_t total) {
    std::string out;
    while (out.size() < total) out += s;
    return out;
  };
  const std::vector<std::string> inputs = {
      "http://h/" + repeat("a/", mb),
      "http://h/" + repeat("../", mb),
      "http://h/?" + repeat("q=\xc3\xa9&", mb),
      "http://" + repeat("u@", mb) + "h/",
      "http://" + repeat("a", mb) + "/",
      "http://" + repeat("\xc3\xbc", mb) + "/",
      "sc:" + repeat("\t x", mb),
      "file:///" + repeat("C|/", mb),
      repeat("a", mb) + ":",
  };
  for (const auto& input : inputs) {
    const auto start = std::chrono::steady_clock::now();
    auto u = url::Url::parse(input);
    if (u) (void)u->href();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(3)) << input.substr(0, 20);
  }
}

}  // namespace
