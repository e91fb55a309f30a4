#pragma once
// The form of a URL that may appear in log lines and error texts.
#include <string>
#include <string_view>

namespace korvelan::services {

// The text before the first "?", with the user information (everything up to and including the
// last "@" between "://" and the next "/") removed. Text without "://" or without such an "@"
// comes back cut at the "?" only. Never fails.
std::string strip_url_credentials(std::string_view url);

}  // namespace korvelan::services
