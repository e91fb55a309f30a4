#pragma once
// Links of the program's own scheme (korvelan://...) arriving from the desktop or from a second
// launch of the program. Only korvelan://login-hint?email=... does something: it becomes the UI
// event "auth:login-hint" whose payload is the e-mail address as a JSON string. Every other
// korvelan:// link is logged and dropped; links of other schemes are dropped silently.
//
// Wiring by the window shell:
//   - the open-URL notifications of the desktop ("deep-link://new-url", payload a JSON array of
//     URL texts) go to handle_deep_link, with an application handle the shell keeps alive;
//   - a later launch forwarded by the single-instance guard (GApplication "command-line" with
//     g_application_command_line_get_is_remote) calls handle_second_instance with that launch's
//     full argument list (program path first) and working directory, and a callback that shows,
//     unminimises and focuses the window "main" when it exists (each step's failure ignored).
//     The program's own first command line is not passed here.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "dispatch/app_handle.hpp"
#include "platform/base/result.hpp"
#include "platform/url/url.hpp"

namespace korvelan::app {

using dispatch::AppHandle;

// Broadcasts "auth:login-hint" with the e-mail as a JSON string. The error is the shell's text
// when emitting fails.
Result<void> emit_login_hint(AppHandle& app, std::string_view email);

// Applies the link rule to one parsed absolute URL. Log records have the target "korvelan_lib".
void apply_link_rule(AppHandle& app, const url::Url& link);

// The open-URL handler: `payload` is the notification's JSON text. A payload that is not an
// array of texts that all parse as absolute URLs is ignored whole, without a log record;
// otherwise the link rule runs for each URL in order.
void handle_deep_link(AppHandle& app, std::string_view payload);

// The second-launch callback: logs "single-instance: received args [...]" at INFO, calls
// `raise_main_window` (may be empty when there is no window), ignores `cwd`, then applies the
// link rule to every argument that parses as an absolute URL, the program path included.
void handle_second_instance(AppHandle& app, std::span<const std::string> args,
                            std::string_view cwd, const std::function<void()>& raise_main_window);

// The argument list in debug form: ["a", "b \"c\""], quotes, backslashes and control characters
// escaped.
std::string debug_list(std::span<const std::string> items);

}  // namespace korvelan::app
