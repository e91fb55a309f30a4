#pragma once
// Hands a URL to the desktop's default handler for it (the browser for web links).
#include <memory>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::services {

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

}  // namespace korvelan::services
