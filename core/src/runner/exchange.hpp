#pragma once
// The network part of one request of a collection run: from a fully interpolated request to the
// response, with the run's byte limit (a larger body fails the call, it is never cut), the time
// limit on the head and on every body chunk, and the data of an event stream.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/result.hpp"
#include "platform/http/http.hpp"
#include "request_auth/auth_config.hpp"
#include "runner/records.hpp"

namespace korvelan::runner {

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 104'857'600;

struct HttpExecRequest {
  std::optional<std::uint64_t> timeout_ms;      // absent or 0: no limit
  std::optional<std::uint64_t> max_body_bytes;  // absent: kDefaultMaxBodyBytes
  std::string method;
  std::string url;
  Pairs headers;
  Pairs params;
  std::optional<std::string> body;
  std::optional<Pairs> form_data;  // present: a multipart form, `body` ignored
  request_auth::AuthConfig auth;
  bool ssl_verify = true;
};

// How a URL appears in an error text (the product passes its credential-stripping form).
using DisplayUrl = std::function<std::string(std::string_view)>;

// The http::Request the exchange sends: query pairs after the URL's own query, headers with a
// name, the authentication after them, the body or form. Fails with the invalid-method text.
Result<http::Request> build_exec_request(const HttpExecRequest& request);

// The text of a failed send: "Connection failed: {url}", "Certificate verification failed: {}",
// another TLS cause's text, the time-limit text, or the client's own text.
std::string describe_tls_error(const http::Error& error, const HttpExecRequest& request, std::string_view sent_url,
                               const DisplayUrl& display_url = {});

// Sends through `client` and resumes on the awaiting coroutine's executor.
// Stopping `stop` ends the exchange with "Request cancelled".
boost::asio::awaitable<Result<ExecResponse>> send_http_request(HttpExecRequest request, http::Client& client,
                                                               DisplayUrl display_url = {}, std::stop_token stop = {});

}  // namespace korvelan::runner
