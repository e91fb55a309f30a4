#pragma once
// Values of the product that are fixed at build time, in one place.
#include <cstddef>
#include <string_view>

#include "korvelan_version.hpp"

namespace korvelan::settings {

inline constexpr std::string_view kProductName = "korvelan";
inline constexpr std::string_view kDisplayName = "Korvelan";
inline constexpr std::string_view kVersion = korvelan::kVersion;
inline constexpr std::string_view kIdentifier = "com.korvelan.desktop";
inline constexpr std::string_view kDatabaseFile = "korvelan.db";
inline constexpr std::string_view kLogDir = "logs";
inline constexpr std::string_view kLogFile = "korvelan.log";

// The main window.
inline constexpr std::string_view kWindowTitle = "Korvelan";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;

// The embedded UI is served under this scheme and host; together they are its origin.
inline constexpr std::string_view kAssetScheme = "korvelan-ui";
inline constexpr std::string_view kAssetHost = "localhost";
// The program's own link scheme (deep links).
inline constexpr std::string_view kLinkScheme = "korvelan";

// Base URLs of the maker's services (scheme and host, no path, no trailing slash). The production
// origins are also named in the web view's content-security policy.
inline constexpr std::string_view kServerUrlProd = "https://api.korvelan.app";
inline constexpr std::string_view kServerUrlDev = "https://api.dev.korvelan.app";
inline constexpr std::string_view kServerUrlLocal = "http://localhost:8082";
inline constexpr std::string_view kWebAppUrlProd = "https://korvelan.app";
inline constexpr std::string_view kWebAppUrlDev = "https://app.dev.korvelan.app";
inline constexpr std::string_view kWebAppUrlLocal = "http://localhost:5173";
inline constexpr std::string_view kBeaconUrlProd = "https://beacon.korvelan.app";
inline constexpr std::string_view kBeaconUrlDev = "https://beacon.dev.korvelan.app";
inline constexpr std::string_view kBeaconUrlLocal = "http://localhost:8081";

// Sync server API calls (not the event stream): a total bound on one call and a cap on the bytes
// of one answer body.
inline constexpr int kSyncApiTimeoutSeconds = 60;
inline constexpr std::size_t kSyncApiMaxBodyBytes = 64u * 1024 * 1024;
// The user agent of the sync server client.
inline constexpr std::string_view kSyncUserAgent = "korvelan-desktop/0.11.1 (linux)";

}  // namespace korvelan::settings
