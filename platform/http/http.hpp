#pragma once
// The HTTP engine: one thread owns the libcurl multi handles of send(); clients are cheap shared
// handles, each with its own connection pool (its own multi handle), TLS settings and proxy
// choice. Client::perform runs a transfer on a caller that waits for it, with the same rules.
//
//   auto client = korvelan::http::Client::create({});            // Result<std::shared_ptr<Client>>
//   http::Request req{.method = "GET", .url = "https://example.com/"};
//   (*client)->send(std::move(req), handler, stop_token);          // returns at once
//
// A transfer reports to its ResponseHandler ON THE ENGINE THREAD: on_head once with the final
// response head (after our own redirect loop), on_data for each decoded body chunk in arrival
// order, then on_complete exactly once. Handlers must not block; work that may wait belongs on
// the task runtime. Stopping the token ends the transfer at once (its connection is dropped) and
// completes it with ErrorKind::cancelled; after the head that is the caller's "stop reading".
//
// What every client does, whatever the request says:
// - only http and https, for the first URL and for every redirect target;
// - HTTP/1.1, or HTTP/2 when the server offers it by ALPN;
// - "Accept: */*" unless the request has an Accept header; "Accept-Encoding: gzip,deflate,br"
//   unless it has one; gzip, deflate and br bodies are decoded;
// - redirects (301, 302, 303, 307, 308) followed by our own loop, at most `max_redirects`;
//   301/302/303 turn any method but GET and HEAD into GET and drop the body and its headers,
//   307/308 keep both; Authorization, Cookie and Proxy-Authorization are dropped when the origin
//   changes;
// - the proxy chosen from HTTP_PROXY/HTTPS_PROXY/ALL_PROXY/NO_PROXY (proxy.hpp);
// - no cookie engine, no user agent, no timeout unless the request sets one;
// - header names must be tokens and values must hold no CR, LF or NUL; a method must be a token.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/http/proxy.hpp"

namespace korvelan::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class RedirectPolicy : std::uint8_t {
  follow,       // follow up to max_redirects hops
  same_origin,  // follow only hops that keep scheme, host and port; others end at the 3xx
  none,         // never follow: the 3xx is the response
};

struct Request {
  // The method token, sent unchanged ("get" stays "get"). HEAD is sent without reading a body.
  std::string method = "GET";
  std::string url;
  // Sent in this order; two headers of one name are both sent. An empty value is sent empty.
  Pairs headers;
  // A plain body, sent as its bytes; no Content-Type is added for it.
  std::optional<std::string> body;
  // A multipart/form-data form of text fields (names unchanged, empty ones too). When present,
  // even empty, it is the body and `body` is ignored.
  std::optional<Pairs> form;

  // Deadline from the start of the send to the final response head, over every redirect hop.
  std::chrono::milliseconds head_timeout{0};
  // After the head: the longest wait for each body chunk, afresh for every chunk.
  std::chrono::milliseconds chunk_timeout{0};
  // Bound of each connection attempt (TCP and TLS); 0: the operating system decides.
  std::chrono::milliseconds connect_timeout{0};
  // Bound of the whole exchange, body included.
  std::chrono::milliseconds total_timeout{0};

  RedirectPolicy redirects = RedirectPolicy::follow;
  std::uint32_t max_redirects = 10;
};

struct Head {
  std::uint16_t status = 0;
  // "1.0", "1.1" or "2".
  std::string version;
  // Header fields of the final response in arrival order; names lower-cased, values as received
  // (surrounding blanks removed), any bytes.
  Pairs headers;
  // The URL this response came from (the last redirect target).
  std::string url;
  std::uint32_t redirects = 0;
  // The body length the response announces when it is exact: a Content-Length, no content
  // coding to undo, and a response that has a body at all (not HEAD, 1xx, 204 or 304).
  std::optional<std::uint64_t> exact_length;

  // Every value of one header name, in order (names compared ASCII-case-insensitively).
  std::vector<std::string_view> values(std::string_view name) const;
};

enum class ErrorKind : std::uint8_t {
  timeout,          // a deadline of the request passed, or the OS timed the connection out
  connect,          // name resolution or the TCP connection failed
  tls,              // the TLS handshake or certificate verification failed
  body,             // the transfer failed after the head, while reading the body
  cancelled,        // the stop token was stopped (or the engine shut down)
  invalid_request,  // a method, header or URL refused before anything was sent
  redirect,         // too many redirects, or a redirect to a scheme other than http/https
  other,
};

enum class TimeoutPhase : std::uint8_t { none, head, chunk, connect, total };

struct Error {
  ErrorKind kind = ErrorKind::other;
  // The display text (libcurl's message or ours).
  std::string message;
  // Underlying causes, innermost last, e.g. "certificate verify failed (self-signed certificate)".
  std::vector<std::string> causes;
  TimeoutPhase timeout = TimeoutPhase::none;
  bool after_head = false;
  int curl_code = 0;
};

class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The final response head, once (never for an intermediate 1xx or a followed redirect).
  virtual void on_head(const Head& head) { (void)head; }
  // One decoded body chunk. Return false to stop reading: the transfer then ends as a success.
  virtual bool on_data(std::string_view chunk) {
    (void)chunk;
    return true;
  }
  // Exactly once, last: success, or why the transfer failed.
  virtual void on_complete(std::expected<void, Error> result) = 0;
};

// A PEM client identity: the certificate text (first certificate = the client's, any further ones
// are its chain) and an unencrypted private key text.
struct PemIdentity {
  std::string cert_chain;
  std::string key;
};
// A PKCS#12 archive (DER) and its passphrase ("" when it has none).
struct Pkcs12Identity {
  std::string archive;
  std::string passphrase;
};

struct ClientOptions {
  // Server certificate (and host name) verification.
  bool verify = true;
  std::optional<PemIdentity> pem_identity;
  std::optional<Pkcs12Identity> pkcs12_identity;
  // Extra trusted roots (PEM), trusted by this client only, beside the system roots.
  std::string extra_ca_pem;
  // The system root bundle and directory; empty: libcurl's built-in defaults. (Tests point these
  // at roots of their own.)
  std::string system_ca_file;
  std::string system_ca_path;
  // The proxy settings; absent: read from the process environment when the client is created.
  std::optional<ProxyEnv> proxy_env;
  // Fixed name resolutions in libcurl's "host:port:address" form (tests reach names on loopback).
  std::vector<std::string> resolve;
};

class Engine;
struct ClientCore;

class Client {
 public:
  // A client with its own connection pool. Fails with "Failed to initialize HTTP client: {}".
  static Result<std::shared_ptr<Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the transfer and returns at once; `handler` hears everything (see the top of the file).
  void send(Request request, std::shared_ptr<ResponseHandler> handler, std::stop_token stop = {});

  // The same transfer, run on the calling thread: returns once `handler` has heard on_complete,
  // and the handler hears everything on this thread. For callers that may wait (a thread of
  // their own, the sync server client, tools); a task on the shared runtime uses send() instead.
  // It keeps connections apart from send()'s, so sequential calls reuse theirs without handing
  // each request to the engine thread and back.
  void perform(Request request, ResponseHandler& handler, std::stop_token stop = {});

  // As perform(), for a caller that must not wait long (a task on the shared runtime): the
  // transfer runs on the calling thread for at most `inline_for`; one still running then is
  // carried on by a thread of the engine's own, and the call returns. `handler` hears everything
  // on whichever of the two threads drives the transfer at that moment. Short exchanges so cost
  // no thread hand-off at all, long ones (streams, slow servers) hold no task thread.
  void perform_or_hand_off(Request request, std::shared_ptr<ResponseHandler> handler, std::stop_token stop,
                           std::chrono::milliseconds inline_for);

  const ClientOptions& options() const;

  explicit Client(std::shared_ptr<ClientCore> core);

 private:
  std::shared_ptr<ClientCore> core_;
};

// A whole response, for callers that want the body in one piece.
struct Response {
  Head head;
  std::string body;
};

// Sends and collects the body in memory. A body longer than `max_body` fails the transfer with
// ErrorKind::body and "response body exceeded {max_body} bytes". `done` runs on the engine thread.
void fetch(Client& client, Request request, std::size_t max_body,
           std::move_only_function<void(std::expected<Response, Error>)> done, std::stop_token stop = {});

// As fetch(), run on the calling thread with Client::perform: returns the response or the error.
std::expected<Response, Error> fetch_blocking(Client& client, Request request, std::size_t max_body,
                                              std::stop_token stop = {});

// The number of transfers the engine is running (for tests and diagnostics).
std::size_t active_transfers();

// Checks a method: a non-empty RFC 9110 token. Empty result when it is fine, else the reason.
std::optional<std::string> method_problem(std::string_view method);
// Checks a header: the name a token, the value without CR, LF or NUL. Empty when fine.
std::optional<std::string> header_problem(std::string_view name, std::string_view value);

// Stops the engine thread: running transfers complete as cancelled. Later sends complete as
// cancelled at once. Called at process exit.
void shutdown_engine();

}  // namespace korvelan::http
