/*
 * Implements UrlOpener over GIO: the URI's default handler is launched with no launch context, and
 * any GError becomes the failure text.
 */
#include "services/url_opener.hpp"

#include <gio/gio.h>

#include <string>

namespace korvelan::services {

namespace {

class DesktopOpener final : public UrlOpener {
 public:
  Result<void> open(std::string_view url) override {
    const std::string uri(url);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    // The message is copied before g_error_free releases it; the fallback text covers a failure
    // that set no error.
    std::string text = error != nullptr && error->message != nullptr
                           ? std::string(error->message)
                           : std::string("no application is registered for this link");
    if (error != nullptr) g_error_free(error);
    return fail(std::move(text));
  }
};

}  // namespace

std::shared_ptr<UrlOpener> desktop_opener() { return std::make_shared<DesktopOpener>(); }

}  // namespace korvelan::services
