#pragma once
// Redaction of the application log before it is shown or sent: authorization and cookie values,
// passwords in URLs, JSON Web Tokens, user names in home-directory paths and e-mail addresses.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvelan::telemetry {

// The redacted text of the file; "" when no path is given or the file is missing, unreadable or
// not valid UTF-8 as a whole. Never fails, writes nothing.
std::string redact_text(const std::optional<std::filesystem::path>& path);

// The nine redaction passes, in order, over a text that is already valid UTF-8.
std::string redact_string(std::string_view text);

}  // namespace korvelan::telemetry
