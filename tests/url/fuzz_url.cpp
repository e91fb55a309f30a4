// Fuzz target: parsing arbitrary bytes, alone and against a base, must not crash, and a parsed
// URL's serialization must parse back to the same serialization.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.hpp"

namespace {

void check_round_trip(const korvelan::url::Url& u) {
  const std::string href = u.href();
  auto again = korvelan::url::Url::parse(href);
  if (!again || again->href() != href) std::abort();
}

}  // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = korvelan::url::Url::parse("http://user@example.org:81/a/b?q#f");
  if (auto u = korvelan::url::Url::parse(input)) check_round_trip(*u);
  if (auto u = korvelan::url::Url::parse(input, *base)) check_round_trip(*u);
  return 0;
}
