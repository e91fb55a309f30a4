/*
 * Turns links that arrive from outside into UI events. Both entry points, the open-URL
 * notification and a forwarded second launch, end in apply_link_rule. That rule sorts links by
 * scheme and host; its only acting case reads the e-mail from the query and broadcasts it through
 * the application handle.
 */
#include "app/deep_link.hpp"

#include <exception>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/quote.hpp"
#include "platform/url/form.hpp"

namespace korvelan::app {

namespace {

constexpr std::string_view kLinkLogTarget = "korvelan_lib";

// Returns the value of the first "email" query field, or an empty text when the link has none. In
// that case the hint is still emitted, with an empty address.
std::string login_hint_email(const url::Url& link) {
  const std::string query = link.query().value_or("");
  for (auto& [name, value] : url::form_parse(query))
    if (name == "email") return std::move(value);
  return "";
}

}  // namespace

Result<void> emit_login_hint(AppHandle& app, std::string_view email) {
  try {
    app.emit("auth:login-hint", nlohmann::ordered_json(std::string(email)));
  } catch (const std::exception& e) {
    // An exception thrown while emitting becomes the failure text, which apply_link_rule logs as a
    // warning.
    return fail(e.what());
  }
  return {};
}

void apply_link_rule(AppHandle& app, const url::Url& link) {
  if (link.scheme() != "korvelan") return;
  // Only the host is compared, so a path after login-hint does not change the outcome.
  if (link.host() && link.host()->text == "login-hint") {
    auto emitted = emit_login_hint(app, login_hint_email(link));
    if (!emitted) log::warn(kLinkLogTarget, "failed to emit auth:login-hint event: {}", emitted.error());
    return;
  }
  log::warn(kLinkLogTarget, "ignoring unknown korvelan:// deep link: {}", link.href());
}

void handle_deep_link(AppHandle& app, std::string_view payload) {
  auto value = json::parse(payload);
  // All items are parsed before any rule runs. One bad item, for example a valid link followed by
  // the number 5, drops the whole batch, and nothing is emitted.
  if (!value || !value->is_array()) return;
  std::vector<url::Url> links;
  for (const auto& item : *value) {
    if (!item.is_string()) return;
    auto link = url::Url::parse(item.get_ref<const std::string&>());
    if (!link) return;
    links.push_back(std::move(*link));
  }
  for (const auto& link : links) apply_link_rule(app, link);
}

void handle_second_instance(AppHandle& app, std::span<const std::string> args,
                            std::string_view /*cwd*/,
                            const std::function<void()>& raise_main_window) {
  log::info(kLinkLogTarget, "single-instance: received args {}", debug_list(args));
  // The window is raised before the links are applied, whether or not any argument is a link.
  if (raise_main_window) raise_main_window();
  for (const auto& arg : args) {
    auto link = url::Url::parse(arg);
    if (link) apply_link_rule(app, *link);
  }
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quoted(items[i], text::QuoteControls::c0);
  }
  out += ']';
  return out;
}

}  // namespace korvelan::app
