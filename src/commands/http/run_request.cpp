#include "commands/http/run_request.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/src/cookies/rules.hpp"
#include "db/access.hpp"
#include "http/client_build.hpp"
#include "http/client_cert.hpp"
#include "http/send_parts.hpp"
#include "http/sse.hpp"
#include "platform/http/reply_text.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "services/client_certs.hpp"
#include "services/cookies.hpp"
#include "services/oauth2_token.hpp"
#include "services/url_credentials.hpp"

namespace korvelan::commands::http {

namespace ra = korvelan::request_auth;
using services::strip_url_credentials;
using Clock = std::chrono::steady_clock;

namespace {

// ---- decoding

// A list of [name, value] pairs: every element an array of exactly two texts.
Result<Pairs> decode_pairs(const json::Value& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  Pairs out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_array()) return fail(json::invalid_type(e, "a tuple of size 2"));
    if (e.size() != 2) return fail("invalid length " + std::to_string(e.size()) + ", expected a tuple of size 2");
    auto name = json::decode<std::string>(e[0]);
    TRY(name);
    auto value = json::decode<std::string>(e[1]);
    TRY(value);
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

auto optional_pairs(std::optional<Pairs>& out) {
  return [&out](const json::Value& x) -> Result<void> {
    if (x.is_null()) return {};
    auto p = decode_pairs(x);
    TRY(p);
    out = std::move(*p);
    return {};
  };
}

// ---- small helpers

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void put_pair(Pairs& map, std::string name, std::string value) {
  for (auto& [k, v] : map)
    if (k == name) {
      v = std::move(value);
      return;
    }
  map.emplace_back(std::move(name), std::move(value));
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::int64_t unix_millis() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

// A request limit in the engine's terms; absurdly large limits are bounded so that deadline
// arithmetic cannot overflow (a century is as good as none).
std::chrono::milliseconds limit_of(std::uint64_t ms) {
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kCentury)));
}

std::atomic<std::uint64_t> g_next_call{1};

// How long a transfer runs on the command's own task thread before a thread of the HTTP engine
// carries it on: a quick exchange costs no thread hand-off, a slow one or a stream holds no task
// thread.
constexpr std::chrono::milliseconds kInlineTransfer{20};

// ---- one call, from the send to the answer

// Lives from the send until the answer; the transfer reports to it on the thread that drives it
// (the command's task thread, or the engine's carrier thread for a long transfer).
class RunCall : public kh::ResponseHandler {
 public:
  RunCall(context::AppState& state, std::shared_ptr<dispatch::AppHandle> handle, RunDone done)
      : state(state), handle(std::move(handle)), done_(std::move(done)) {}

  context::AppState& state;
  std::shared_ptr<dispatch::AppHandle> handle;
  std::shared_ptr<kh::Client> client;
  std::string method, url;
  std::uint64_t timeout_ms = 0;
  std::int64_t workspace_id = 0;
  std::optional<std::int64_t> request_id;
  std::optional<std::uint64_t> cancel_token;
  std::uint64_t call = 0;
  Clock::time_point start;
  Pairs cookies_sent;

  void on_head(const kh::Head& head) override {
    resp_.duration_ms = elapsed_ms(start);
    resp_.status = head.status;
    resp_.status_text = std::string(korvelan::http::reason_phrase(head.status).value_or(""));
    for (auto v : head.values("set-cookie"))
      if (kh::visible_header_value(v)) set_cookies_.emplace_back(v);
    for (const auto& [name, value] : head.headers) {
      if (!kh::visible_header_value(value)) continue;
      auto lower = ascii_lower(name);
      auto it = std::find_if(resp_.headers.begin(), resp_.headers.end(), [&](const auto& p) { return p.first == lower; });
      if (it == resp_.headers.end()) {
        resp_.headers.emplace_back(std::move(lower), value);
      } else {
        if (!it->second.empty()) it->second.push_back('\n');
        it->second.append(value);
      }
    }
    for (const auto& [k, v] : resp_.headers)
      if (k == "content-type") resp_.is_event_stream = kh::is_event_stream_type(v);
    // Room for the whole body up front (and for the note when it will be cut), so the buffer is
    // never copied while it grows.
    if (head.exact_length)
      body_.reserve(*head.exact_length > kMaxBodyBytes ? kMaxBodyBytes + kTruncatedNote.size()
                                                        : static_cast<std::size_t>(*head.exact_length));
    head_seen_ = true;
  }

  bool on_data(std::string_view chunk) override {
    const std::size_t have = body_.size();
    if (have + chunk.size() > kMaxBodyBytes) {
      truncated_ = true;
      body_.append(chunk.substr(0, kMaxBodyBytes - have));
      return false;
    }
    body_.append(chunk);
    if (resp_.is_event_stream)
      for (auto& ev : kh::parse_sse_chunk(parser_, chunk)) handle_event(ev);
    return true;
  }

  // Both threads that drive a transfer may wait, so the answer is finished here.
  void on_complete(std::expected<void, kh::Error> result) override { finish(std::move(result)); }

  // Ends the call before anything was sent.
  void fail_now(std::string text) { answer(fail(std::move(text))); }

 private:
  void handle_event(const kh::SseEvent& ev) {
    if (!events_.empty()) events_.push_back('\n');
    events_.append(ev.data);
    if (!request_id || !handle) return;
    nlohmann::ordered_json p;
    p["request_id"] = *request_id;
    p["event"] = ev.event;
    p["data"] = ev.data;
    p["id"] = ev.id ? nlohmann::ordered_json(*ev.id) : nlohmann::ordered_json(nullptr);
    p["ts"] = unix_millis();
    try {
      handle->emit("sse-event", p);
    } catch (...) {
      // A failed emit does not fail the call.
    }
  }

  void finish(std::expected<void, kh::Error> result) {
    if (!result) {
      const kh::Error& e = result.error();
      if (!head_seen_) {
        if (e.kind == kh::ErrorKind::cancelled) return answer(fail(std::string("Request cancelled")));
        return answer(fail(classify_send_error(e, url, timeout_ms, method)));
      }
      // After the head a cancellation only stops the reading: the response so far is the answer.
      if (e.kind != kh::ErrorKind::cancelled) {
        if (e.kind == kh::ErrorKind::timeout) return answer(fail(std::string("Request timed out")));
        return answer(fail(e.message));
      }
    }
    if (resp_.is_event_stream) {
      if (auto last = kh::finish_sse_event(parser_)) handle_event(*last);
      resp_.event_stream_data = std::move(events_);
    }
    if (truncated_) {
      log::warn(kTarget, "run_request: response body truncated at {} bytes (URL: {})", kMaxBodyBytes,
                strip_url_credentials(url));
      body_.append(kTruncatedNote);
    }
    if (text::is_valid_utf8(body_))
      resp_.body = std::move(body_);
    else
      resp_.body = text::to_utf8_lossy(body_);
    std::string().swap(body_);

    if (resp_.status >= 500 && resp_.status <= 599)
      log::warn(kTarget, "run_request method={} status={} duration_ms={}", method, resp_.status, resp_.duration_ms);
    else
      log::info(kTarget, "run_request method={} status={} duration_ms={}", method, resp_.status, resp_.duration_ms);

    if (!set_cookies_.empty() && state.db) services::store_response_cookies(*state.db, workspace_id, url, set_cookies_);
    resp_.cookies_sent = std::move(cookies_sent);
    answer(std::move(resp_));
  }

  void answer(Result<HttpResponse> r) {
    if (cancel_token) unregister_cancel_token(state, *cancel_token, call);
    client.reset();
    if (done_) {
      auto done = std::move(done_);
      done(std::move(r));
    }
  }

  RunDone done_;
  HttpResponse resp_;
  bool head_seen_ = false;
  bool truncated_ = false;
  std::string body_;
  kh::SseParser parser_;
  std::string events_;
  std::vector<std::string> set_cookies_;
};

// The steps after the authentication is known: auth headers or query pair, the query and the send.
void send_with_auth(const std::shared_ptr<RunCall>& call, kh::Request req, Pairs query, const ra::AuthConfig& auth,
                    std::stop_token stop) {
  kh::apply_auth(req, query, auth, "Authorization");
  req.url = kh::append_query(req.url, query);
  auto client = call->client;
  client->perform_or_hand_off(std::move(req), call, std::move(stop), kInlineTransfer);
}

// The token step of an OAuth2 request, which the call's cancel and its time limit end as well:
// both stop the token request in flight.
struct TokenStep {
  std::stop_source source;
  std::shared_ptr<std::atomic<bool>> timed_out = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  std::optional<boost::asio::steady_timer> timer;
};

}  // namespace

// ---- records

Result<HttpRequest> decode_http_request(const json::Value& v) {
  HttpRequest r;
  auto rec = json::Record("HttpRequest")
                 .field("method", r.method)
                 .field("url", r.url)
                 .field_with("headers", true, optional_pairs(r.headers))
                 .field("body", r.body)
                 .field_with("params", true, optional_pairs(r.params))
                 .field_with("auth", true,
                             [&](const json::Value& x) -> Result<void> {
                               auto a = ra::deserialize_auth_config(x);
                               TRY(a);
                               r.auth = std::move(*a);
                               return {};
                             })
                 .field("sslVerify", r.ssl_verify)
                 .field_with("formData", true, optional_pairs(r.form_data))
                 .field("timeoutMs", r.timeout_ms)
                 .decode(v);
  TRY(rec);
  return r;
}

nlohmann::ordered_json to_json(const HttpResponse& r) { return to_json(HttpResponse(r)); }

nlohmann::ordered_json to_json(HttpResponse&& r) {
  nlohmann::ordered_json out;
  out["status"] = r.status;
  out["status_text"] = std::move(r.status_text);
  out["body"] = std::move(r.body);
  auto& headers = out["headers"] = nlohmann::ordered_json::object();
  for (auto& [k, v] : r.headers) headers[k] = std::move(v);
  out["duration_ms"] = r.duration_ms;
  auto& cookies = out["cookies_sent"] = nlohmann::ordered_json::object();
  for (auto& [k, v] : r.cookies_sent) cookies[k] = std::move(v);
  out["is_event_stream"] = r.is_event_stream;
  out["event_stream_data"] =
      r.event_stream_data ? nlohmann::ordered_json(std::move(*r.event_stream_data)) : nlohmann::ordered_json(nullptr);
  return out;
}

// ---- helpers of the send

std::string classify_send_error(const kh::Error& error, std::string_view url, std::uint64_t timeout_ms,
                                std::string_view method) {
  const std::string u = strip_url_credentials(url);
  if (error.kind == kh::ErrorKind::timeout) {
    log::warn(kTarget, "run_request timeout method={} url={}", method, u);
    return fmt::format("Request timed out after {}ms", timeout_ms);
  }
  if (error.kind == kh::ErrorKind::connect) {
    log::warn(kTarget, "run_request connection_failed url={}", u);
    return fmt::format("Connection failed: {}", u);
  }
  if (auto tls = kh::tls_failure(error.causes)) {
    if (tls->verify_failed)
      log::warn(kTarget, "run_request ssl_error url={} reason={}", u, tls->detail);
    else
      log::warn(kTarget, "run_request ssl_error url={} detail={}", u, tls->text);
    return std::move(tls->text);
  }
  if (error.kind == kh::ErrorKind::body) return "Error reading response body";
  log::warn(kTarget, "run_request error method={} url={} err={}", method, u, error.message);
  return error.message;
}

// ---- cancel registry

std::stop_token register_cancel_token(context::AppState& state, std::uint64_t token, std::uint64_t call) {
  std::stop_source source;
  std::stop_token receiver = source.get_token();
  auto sender = std::make_unique<context::CancelSender>(std::move(source), call);
  auto map = state.cancel_tokens.lock();
  if (!map) return receiver;  // the sender dies here: the call is cancelled at once
  // A replaced entry's sender is dropped with it, which cancels the earlier call.
  (**map)[token] = std::move(sender);
  return receiver;
}

void unregister_cancel_token(context::AppState& state, std::uint64_t token, std::uint64_t call) {
  std::unique_ptr<context::CancelSender> gone;
  {
    auto map = state.cancel_tokens.lock();
    if (!map) return;
    auto it = (*map)->find(token);
    if (it == (*map)->end() || it->second->call() != call) return;
    gone = std::move(it->second);
    (*map)->erase(it);
  }
}

void cancel_request(context::AppState& state, std::uint64_t cancel_token_id) {
  std::unique_ptr<context::CancelSender> sender;
  {
    auto map = state.cancel_tokens.lock();
    if (!map) return;
    auto it = (*map)->find(cancel_token_id);
    if (it == (*map)->end()) return;
    sender = std::move(it->second);
    (*map)->erase(it);
  }
  sender->fire();
}

// ---- the call

void perform_http_request(context::AppState& state, std::shared_ptr<dispatch::AppHandle> handle, HttpRequest request,
                          std::int64_t workspace_id, std::optional<std::uint64_t> cancel_token_id,
                          std::optional<std::int64_t> request_id, RunDone done) {
  auto call = std::make_shared<RunCall>(state, std::move(handle), std::move(done));
  call->method = request.method;
  call->url = request.url;
  call->workspace_id = workspace_id;
  call->request_id = request_id;
  call->cancel_token = cancel_token_id;
  call->call = g_next_call.fetch_add(1);
  if (auto problem = kh::url_problem(request.url)) return call->fail_now(std::move(*problem));

  // The jar cookies and the client-certificate entries: one hold of the database lock and one read
  // transaction for both (every transaction costs file locks and checks of the journal). The
  // certificate files are read once the lock is released. A poisoned lock ends the call.
  std::vector<services::CookieRecord> jar;
  Result<std::vector<services::ClientCertRow>> cert_rows = std::vector<services::ClientCertRow>{};
  if (state.db) {
    auto conn = state.db->lock();
    if (!conn) {
      log::warn(kTarget, "run_request: db lock failed for cookie read: {}", conn.error());
      return call->fail_now(conn.error());
    }
    db::Connection& c = **conn;
    const bool in_transaction = db::begin(c).has_value();
    jar = services::select_jar_cookies(c, workspace_id, request.url);
    cert_rows = services::list_client_cert_rows(c);
    if (in_transaction) (void)db::commit(c);
  }
  Pairs headers = request.headers ? std::move(*request.headers) : Pairs{};
  const std::size_t sent = korvelan::cookies::add_cookie_header(headers, services::cookie_pairs(jar));
  for (std::size_t i = 0; i < sent; ++i) put_pair(call->cookies_sent, jar[i].name, jar[i].value);

  // Client certificates and the client.
  const services::LoadedClientCerts certs = services::load_client_cert_files(std::move(cert_rows));
  for (const auto& w : certs.warnings) log::warn(kTarget, "run_request: client cert warning: {}", w);
  const bool verify = request.ssl_verify.value_or(true);
  const kh::ClientCertMaterial* entry = nullptr;
  if (auto hp = kh::url_host_port(request.url)) entry = kh::select_client_cert(certs.entries, hp->host, hp->port);
  if (entry) {
    auto built = kh::build_http_client(verify, entry->identity, entry->ca);
    if (!built) return call->fail_now(built.error());
    call->client = std::move(*built);
  } else {
    call->client = verify ? state.http_client : state.http_client_no_ssl;
  }
  if (!call->client) return call->fail_now("Failed to initialize HTTP client: no shared client");

  call->timeout_ms = request.timeout_ms.value_or(0);
  call->start = Clock::now();

  if (auto problem = kh::method_problem(request.method))
    return call->fail_now(fmt::format("Invalid HTTP method '{}': {}", request.method, *problem));

  kh::Request req;
  req.method = request.method;
  req.url = request.url;
  for (auto& h : headers)
    if (!h.first.empty()) req.headers.push_back(std::move(h));
  if (request.form_data)
    req.form = std::move(*request.form_data);
  else if (request.body && !request.body->empty())
    req.body = std::move(*request.body);
  if (call->timeout_ms > 0) {
    req.head_timeout = limit_of(call->timeout_ms);
    req.chunk_timeout = limit_of(call->timeout_ms);
  }
  Pairs query;
  if (request.params)
    for (auto& p : *request.params)
      if (!p.first.empty()) query.push_back(std::move(p));

  ra::AuthConfig auth = request.auth ? std::move(*request.auth) : ra::AuthConfig{ra::AuthNone{}};
  // The cancel handle comes before the token step, so that cancel_request ends a call waiting on a
  // token endpoint as well.
  std::stop_token stop;
  if (call->cancel_token) stop = register_cancel_token(state, *call->cancel_token, call->call);
  if (!std::holds_alternative<ra::AuthOauth2>(auth)) return send_with_auth(call, std::move(req), std::move(query), auth, stop);

  auto step = std::make_shared<TokenStep>();
  step->on_cancel.emplace(stop, [source = step->source]() mutable { source.request_stop(); });
  if (call->timeout_ms > 0) {
    step->timer.emplace(runtime::global().executor(), limit_of(call->timeout_ms));
    step->timer->async_wait([source = step->source, flag = step->timed_out](const boost::system::error_code& ec) mutable {
      if (ec) return;
      flag->store(true);
      source.request_stop();
    });
  }
  // The token step may answer on another thread; the shared state keeps the request until then.
  auto pending = std::make_shared<std::pair<kh::Request, Pairs>>(std::move(req), std::move(query));
  const std::stop_token token_stop = step->source.get_token();
  services::oauth2_access_token_for(
      state, request_id, std::move(auth),
      [call, pending, step, stop](Result<ra::AuthConfig> a) {
        if (step->timer) step->timer->cancel();
        step->on_cancel.reset();
        if (stop.stop_requested()) return call->fail_now(std::string("Request cancelled"));
        if (step->timed_out->load()) {
          log::warn(kTarget, "run_request timeout method={} url={}", call->method, strip_url_credentials(call->url));
          return call->fail_now(fmt::format("Request timed out after {}ms", call->timeout_ms));
        }
        if (!a) return call->fail_now(std::move(a.error()));
        send_with_auth(call, std::move(pending->first), std::move(pending->second), *a, stop);
      },
      token_stop);
}

void run_request(context::AppState& state, std::shared_ptr<dispatch::AppHandle> app, HttpRequest request,
                 std::int64_t workspace_id, std::optional<std::uint64_t> cancel_token_id,
                 std::optional<std::int64_t> request_id, dispatch::Reply<Result<HttpResponse>> done) {
  perform_http_request(state, std::move(app), std::move(request), workspace_id, cancel_token_id, request_id,
                       [done = std::move(done)](Result<HttpResponse> r) { done(std::move(r)); });
}

}  // namespace korvelan::commands::http
