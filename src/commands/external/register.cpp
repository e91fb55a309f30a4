/*
 * Exposes open_external_url as one task-mode command with a single "url" argument; the second
 * overload supplies the desktop opener.
 */
#include "commands/external/external.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::external {

using dispatch::Mode;

void register_external_commands(dispatch::Dispatcher& d, std::shared_ptr<services::UrlOpener> opener) {
  // The lambda holds its own copy of the shared_ptr, so the opener lives as long as the bound
  // command.
  d.bind("open_external_url", [opener](const std::string& url) { return open_external_url(*opener, url); },
         Mode::task, "url");
}

void register_external_commands(dispatch::Dispatcher& d) { register_external_commands(d, services::desktop_opener()); }

}  // namespace korvelan::commands::external
