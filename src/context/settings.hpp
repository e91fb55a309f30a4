#pragma once
// Values of the product that are fixed at build time, in one place.
#include <array>
#include <cstddef>
#include <string_view>

#include "korvelan_updater.hpp"
#include "korvelan_version.hpp"

namespace korvelan::context::settings {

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

// The product web site, which answers the update checks (not chosen by the environment).
inline constexpr std::string_view kUpdateSiteUrl = "https://korvelan.app";
// The update check of the diagnostics screen: the running version is appended to this path.
inline constexpr std::string_view kUpdateCheckPath = "/api/update/linux/x86_64/";
// The shell updater's endpoint: {{target}}, {{arch}} and {{current_version}} are filled in.
inline constexpr std::string_view kUpdaterEndpointPath = "/api/update/{{target}}/{{arch}}/{{current_version}}";
// The minisign public key (base64 of its two-line file) that downloaded updates must be signed
// with; a build setting (KORVELAN_UPDATER_PUBKEY).
inline constexpr std::string_view kUpdaterPubkey = korvelan::kUpdaterPubkey;
// The largest update download accepted.
inline constexpr std::size_t kUpdateMaxBytes = 1024u * 1024 * 1024;

// Sync server API calls (not the event stream): a total bound on one call and a cap on the bytes
// of one answer body.
inline constexpr int kSyncApiTimeoutSeconds = 60;
inline constexpr std::size_t kSyncApiMaxBodyBytes = 64u * 1024 * 1024;
// The user agent of the sync server client: "korvelan-desktop/<version> (linux)".
namespace detail {
// The parts joined into one constant at compile time.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr std::array<char, (Parts.size() + ...)> chars = [] {
    std::array<char, (Parts.size() + ...)> out{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) out[at++] = c;
    }
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size()};
};
inline constexpr std::string_view kUserAgentProduct = "korvelan-desktop/";
inline constexpr std::string_view kUserAgentSystem = " (linux)";
}  // namespace detail
inline constexpr std::string_view kSyncUserAgent =
    detail::Joined<detail::kUserAgentProduct, kVersion, detail::kUserAgentSystem>::value;

// OAuth2: the longest token endpoint reply body read (a longer one counts as unreadable), and how
// long the loopback listener waits for the browser's redirect and for each read of it.
inline constexpr std::size_t kOauthTokenMaxBodyBytes = 16u * 1024 * 1024;
inline constexpr int kOauthRedirectWaitSeconds = 120;
inline constexpr int kOauthRedirectReadSeconds = 5;

}  // namespace korvelan::context::settings
