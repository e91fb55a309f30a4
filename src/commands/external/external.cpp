#include "commands/external/external.hpp"

#include <string>

#include <fmt/format.h>

#include "platform/url/url.hpp"

namespace korvelan::commands::external {

namespace {

// The URL parser drops leading and trailing C0 controls and spaces and every tab, LF and CR;
// such a text would be checked in one form and opened in another.
bool parser_would_strip(std::string_view text) {
  if (text.empty()) return false;
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  if (c0_or_space(text.front()) || c0_or_space(text.back())) return true;
  return text.find_first_of("\t\n\r") != std::string_view::npos;
}

}  // namespace

Result<void> open_external_url(services::UrlOpener& opener, std::string_view text) {
  if (parser_would_strip(text))
    return fail("invalid URL: control or space characters would be removed");
  auto parsed = url::parse(text);
  TRY_CTX("invalid URL", parsed);
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return fail(fmt::format("scheme '{}' is not allowed", scheme));
  return opener.open(text);
}

}  // namespace korvelan::commands::external
