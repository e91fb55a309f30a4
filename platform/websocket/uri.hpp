#pragma once
// The URI of a WebSocket opening request, read with the rules of HTTP request targets: a
// "scheme://authority/path?query" text, a bare authority ("host:port"), or a bare path.
// Failures carry the texts the user reads:
//   "HTTP format error: {reason}"  reason: "empty string", "uri too long", "invalid uri character",
//                                  "scheme too long", "invalid format", "invalid authority",
//                                  "invalid port"
//   "URL error: No host name in the URL"  a bare path
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::websocket {

struct WsUri {
  std::string scheme;              // as written; empty for a bare authority
  std::string host;                // the host to connect to (IPv6 without its brackets)
  std::optional<std::uint16_t> port;  // the explicit port
  std::string host_header;         // the authority as written, without user information
  std::string target;              // path and query, "/" when the URI has no path
};

Result<WsUri> parse_ws_uri(std::string_view text);

}  // namespace korvelan::websocket
