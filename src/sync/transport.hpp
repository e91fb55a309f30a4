#pragma once
// What the sync server client needs of an HTTP client: one request out, the status and the body
// back. The real implementation goes over the program's HTTP engine; tests may substitute their own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace korvelan::sync {

struct ApiRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct ApiResponse {
  std::uint16_t status = 0;
  // The whole body, or why reading it failed (too large, connection lost, bad encoding).
  Result<std::string> body = std::string();
};

class ApiTransport {
 public:
  virtual ~ApiTransport() = default;
  // Sends the request and reads the answer. An error is a failure before the response head
  // (connection, TLS, an unbuildable request, the time bound), as the HTTP client words it.
  // `read_body` false: a success body (200-299) is not read; an error body always is. Redirects are followed, but Authorization never goes
  // to another origin.
  virtual Result<ApiResponse> send(const ApiRequest& request, bool read_body) = 0;
};

struct TransportOptions {
  std::string user_agent;
  std::chrono::seconds timeout{60};
  std::size_t max_body_bytes = 64u * 1024 * 1024;
};

// The transport over the HTTP engine: verification on, proxies from the environment, gzip,
// deflate and br offered and decoded, `timeout` for the whole exchange, bodies capped at
// `max_body_bytes`.
Result<std::shared_ptr<ApiTransport>> make_http_transport(const TransportOptions& options);

}  // namespace korvelan::sync
