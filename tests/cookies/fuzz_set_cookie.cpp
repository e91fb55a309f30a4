// Parses arbitrary Set-Cookie values (and Expires texts) set by responses to a few URLs: whatever
// is accepted must respect the size limits and belong to the host that set it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/cookies/rules.hpp"
#include "services/cookies.hpp"

namespace ck = korvelan::services;

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kUrls[] = {"https://api.example.com:8443/x/y?q=1", "http://127.0.0.1:9/",
                                               "http://[::1]/p", "https://shop.co.uk/"};
  const std::string_view url = kUrls[size % 4];
  const auto host = ck::host_of_url(url);
  if (!host) std::abort();
  (void)korvelan::cookies::parse_cookie_expires(text);
  (void)korvelan::cookies::parse_set_cookie_value(text);
  for (std::int64_t now : {std::int64_t{0}, std::int64_t{1'700'000'000}, INT64_MAX}) {
    auto c = ck::parse_set_cookie(text, url, 1, now);
    if (!c) continue;
    if (c->name.empty() || c->name.size() > ck::kMaxCookieNameBytes || c->value.size() > ck::kMaxCookieValueBytes) std::abort();
    if (c->domain.empty() || !korvelan::cookies::domain_matches(*host, c->domain)) std::abort();
    if (c->secure && !url.starts_with("https://")) std::abort();
    if (c->same_site && *c->same_site != "Lax" && *c->same_site != "Strict" && *c->same_site != "None") std::abort();
  }
  return 0;
}
