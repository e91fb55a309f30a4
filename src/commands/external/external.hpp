#pragma once
// open_external_url: hands a web or mail link to the desktop's default handler.
#include <memory>
#include <string_view>

#include "platform/base/result.hpp"
#include "services/url_opener.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::external {

// Checks the link and opens it. Refused: a text that parsing would change by stripping
// ("invalid URL: control or space characters would be removed"), a text that is not an absolute
// URL ("invalid URL: {parser message}"), a scheme other than http, https and mailto
// ("scheme '{}' is not allowed"). The opener receives the text exactly as given.
Result<void> open_external_url(services::UrlOpener& opener, std::string_view text);

// Registers the task command open_external_url with `opener`.
void register_external_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<services::UrlOpener> opener);
// The same with the desktop opener.
void register_external_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::external
