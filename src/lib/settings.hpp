#pragma once
// Values of the product that are fixed at build time, in one place.
#include <string_view>

namespace korvelan::settings {

inline constexpr std::string_view kProductName = "korvelan";
inline constexpr std::string_view kVersion = "0.11.1";
inline constexpr std::string_view kIdentifier = "com.korvelan.desktop";
inline constexpr std::string_view kDatabaseFile = "korvelan.db";
inline constexpr std::string_view kLogDir = "logs";
inline constexpr std::string_view kLogFile = "korvelan.log";

}  // namespace korvelan::settings
