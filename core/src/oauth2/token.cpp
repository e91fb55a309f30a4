/*
 * Sends OAuth2 token requests and turns each reply into a TokenResult. The grant helpers build the
 * form, and request_token adapts the callback-driven HTTP client to a coroutine.
 * send_token_request makes one POST on a newly created client and hands the reply to a TokenReply.
 * TokenReply keeps the head and a capped body. On completion it gives a transport error when no
 * head arrived, a status error outside 2xx, a malformed error for an oversized or undecodable
 * body, and otherwise the decoded TokenResponse.
 */
#include "core/src/oauth2/token.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/http/reply_text.hpp"
#include "platform/json/reader.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/form.hpp"

namespace korvelan::oauth2 {

namespace {

// status stays 0 for transport errors, where no response head was received.
TokenError token_error(TokenError::Kind kind, std::string text, std::uint16_t status = 0) {
  return TokenError{kind, status, std::move(text)};
}

// Keeps the head and the body. A body past the size cap is cut there (the cap is named in the
// error); one whose transfer failed midway counts as empty.
class TokenReply final : public http::ResponseHandler {
 public:
  using Done = std::move_only_function<void(TokenResult)>;
  TokenReply(std::size_t max_body, Done done) : max_body_(max_body), done_(std::move(done)) {}

  void on_head(const http::Head& head) override { head_ = head; }
  // A body of exactly max_body bytes is accepted. Once a chunk would pass the cap, only the body's
  // first kErrorQuoteBytes are kept, too_large_ is set and false is returned. Example: with 1000
  // bytes held and a 1 KiB quote size, 24 more bytes are taken from the chunk.
  bool on_data(std::string_view chunk) override {
    if (body_.size() + chunk.size() > max_body_) {
      // Only the start of a body this large is ever shown (an error text quotes 1 KiB).
      if (body_.size() < http::kErrorQuoteBytes)
        body_.append(chunk.substr(0, std::min(chunk.size(), http::kErrorQuoteBytes - body_.size())));
      too_large_ = true;
      return false;
    }
    body_.append(chunk);
    return true;
  }
  void on_complete(std::expected<void, http::Error> result) override {
    // Without a head, the transport error quotes the client's error message, or "no response" when
    // the client reported success.
    if (!head_) {
      std::string why = result ? std::string("no response") : result.error().message;
      return done_(std::unexpected(token_error(TokenError::Kind::transport, fmt::format("token request failed: {}", why))));
    }
    // A failure after an oversized cut keeps the quoted start for the error text; any other
    // failure discards the partial body before finish runs.
    if (!result && !too_large_) body_.clear();
    done_(finish());
  }

 private:
  TokenResult finish() {
    const std::uint16_t status = head_->status;
    const std::string text = http::body_text(*head_, body_);
    // Status is checked first, so an oversized non-2xx reply is still a status error quoting its
    // start. Only a 2xx reply reports the size limit.
    if (status < 200 || status > 299)
      return std::unexpected(token_error(
          TokenError::Kind::status,
          fmt::format("token endpoint returned {}: {}", http::status_text(status),
                      http::error_quote(text, body_.size(), too_large_, max_body_)),
          status));
    if (too_large_)
      return std::unexpected(token_error(
          TokenError::Kind::malformed,
          fmt::format("malformed token response (more than {0} bytes): the body exceeds the {0}-byte limit", max_body_),
          status));
    auto decoded = decode_token_response(text);
    if (!decoded)
      return std::unexpected(token_error(
          TokenError::Kind::malformed, fmt::format("malformed token response ({} bytes): {}", text.size(), decoded.error()),
          status));
    return std::move(*decoded);
  }

  std::size_t max_body_;
  Done done_;
  std::optional<http::Head> head_;
  std::string body_;
  bool too_large_ = false;
};

void send_token_request(std::string token_url, Form form, TokenRequestOptions options, TokenReply::Done done) {
  auto client = http::Client::create(options.client);
  // A client that cannot be built completes through done at once as a transport error, and no
  // request is sent.
  if (!client)
    return done(std::unexpected(token_error(TokenError::Kind::transport, fmt::format("token request failed: {}", client.error()))));
  http::Request req;
  req.method = "POST";
  req.url = std::string(text::trim(token_url));
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = url::form_serialize(form);
  req.redirects = http::RedirectPolicy::same_origin;
  req.connect_timeout = options.connect_timeout;
  req.total_timeout = options.total_timeout;
  // The client lives until the transfer completes: the handler holds it.
  auto keep = *client;
  (*client)->send(std::move(req), std::make_shared<TokenReply>(options.max_body, [keep, done = std::move(done)](TokenResult r) mutable {
                    done(std::move(r));
                  }),
                  options.stop);
}

void append_secret(Form& form, std::string_view client_secret) {
  // An empty secret adds no client_secret pair at all.
  if (!client_secret.empty()) form.emplace_back("client_secret", std::string(client_secret));
}

}  // namespace

// Reads the object member by member. Each known member may appear only once:
// {"access_token":"a","access_token":"b"} fails on the second key. Unknown members are skipped,
// and null in expires_in or refresh_token leaves the field absent. Only access_token is required,
// and token_type stays empty when missing. The missing access_token is reported before r.finish()
// runs.
Result<TokenResponse> decode_token_response(std::string_view body) {
  json::Reader r(body);
  TRY(r.begin_object("struct TokenResponse"));
  TokenResponse out;
  bool seen_access = false, seen_type = false, seen_expires = false, seen_refresh = false;
  auto once = [&](bool& seen, std::string_view name) -> Result<void> {
    if (seen) return fail(r.error_here(json::duplicate_field(name)));
    seen = true;
    return {};
  };
  for (;;) {
    auto key = r.next_key();
    TRY(key);
    if (!*key) break;
    const std::string& k = **key;
    if (k == "access_token") {
      TRY(once(seen_access, k));
      auto v = r.read_string();
      TRY(v);
      out.access_token = std::move(*v);
    } else if (k == "token_type") {
      TRY(once(seen_type, k));
      auto v = r.read_string();
      TRY(v);
      out.token_type = std::move(*v);
    } else if (k == "expires_in") {
      TRY(once(seen_expires, k));
      auto null = r.take_null();
      TRY(null);
      if (!*null) {
        auto v = r.read_u64();
        TRY(v);
        out.expires_in = *v;
      }
    } else if (k == "refresh_token") {
      TRY(once(seen_refresh, k));
      auto null = r.take_null();
      TRY(null);
      if (!*null) {
        auto v = r.read_string();
        TRY(v);
        out.refresh_token = std::move(*v);
      }
    } else {
      TRY(r.skip_value());
    }
  }
  if (!seen_access) return fail(r.error_here(json::missing_field("access_token")));
  TRY(r.finish());
  return out;
}

Form client_credentials_form(std::string_view client_id, std::string_view client_secret, std::string_view scope) {
  // The pairs go on the wire in this order, with client_secret appended last when it is not empty.
  Form f{{"grant_type", "client_credentials"}, {"client_id", std::string(client_id)}, {"scope", std::string(scope)}};
  append_secret(f, client_secret);
  return f;
}

Form authorization_code_form(std::string_view client_id, std::string_view client_secret,
                             std::string_view redirect_uri, std::string_view code, std::string_view code_verifier) {
  Form f{{"grant_type", "authorization_code"},
         {"code", std::string(code)},
         {"redirect_uri", std::string(redirect_uri)},
         {"client_id", std::string(client_id)},
         {"code_verifier", std::string(code_verifier)}};
  append_secret(f, client_secret);
  return f;
}

Form refresh_form(std::string_view client_id, std::string_view client_secret, std::string_view refresh_token) {
  Form f{{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}, {"client_id", std::string(client_id)}};
  append_secret(f, client_secret);
  return f;
}

boost::asio::awaitable<TokenResult> request_token(std::string token_url, Form form, TokenRequestOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(TokenResult)>(
      [ex](auto handler, std::string u, Form f, TokenRequestOptions o) {
        auto target = boost::asio::get_associated_executor(handler, ex);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        send_token_request(std::move(u), std::move(f), std::move(o), [shared, target](TokenResult r) mutable {
          boost::asio::post(target, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
        });
      },
      boost::asio::use_awaitable, std::move(token_url), std::move(form), std::move(options));
}

boost::asio::awaitable<TokenResult> fetch_client_credentials_token(std::string token_url, std::string client_id,
                                                                   std::string client_secret, std::string scope,
                                                                   TokenRequestOptions options) {
  // The three grant wrappers differ only in the form they build from their arguments before
  // calling request_token.
  co_return co_await request_token(std::move(token_url), client_credentials_form(client_id, client_secret, scope),
                                   std::move(options));
}

boost::asio::awaitable<TokenResult> exchange_authorization_code(std::string token_url, std::string client_id,
                                                                std::string client_secret, std::string redirect_uri,
                                                                std::string code, std::string code_verifier,
                                                                TokenRequestOptions options) {
  co_return co_await request_token(
      std::move(token_url), authorization_code_form(client_id, client_secret, redirect_uri, code, code_verifier),
      std::move(options));
}

boost::asio::awaitable<TokenResult> refresh_oauth_token(std::string token_url, std::string client_id,
                                                        std::string client_secret, std::string refresh_token,
                                                        TokenRequestOptions options) {
  co_return co_await request_token(std::move(token_url), refresh_form(client_id, client_secret, refresh_token),
                                   std::move(options));
}

}  // namespace korvelan::oauth2
