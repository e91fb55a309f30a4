#pragma once
// open_external_url: hands a web or mail link to the desktop's default handler.
#include <memory>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::external {

// Opens a URL with the desktop's default handler for it. Implementations may be called from
// several threads at once.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Success, or the handler's own error text.
  virtual Result<void> open(std::string_view url) = 0;
};

// The desktop opener: GIO's default application for the URI's scheme, started directly with the
// text as one argument (no shell).
std::shared_ptr<UrlOpener> desktop_opener();

// Checks the link and opens it. Refused: a text that parsing would change by stripping
// ("invalid URL: control or space characters would be removed"), a text that is not an absolute
// URL ("invalid URL: {parser message}"), a scheme other than http, https and mailto
// ("scheme '{}' is not allowed"). The opener receives the text exactly as given.
Result<void> open_external_url(UrlOpener& opener, std::string_view text);

// Registers the task command open_external_url with `opener`.
void register_external_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<UrlOpener> opener);
// The same with the desktop opener.
void register_external_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::external
