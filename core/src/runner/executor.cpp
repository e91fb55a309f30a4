/*
 * Runs one saved request of a collection run and records the outcome as a CollectionRunItem.
 * execute_http_request interpolates the request into a script context, runs folder pre-scripts and
 * then the request's own, and builds the final HttpExecRequest from the saved request with the
 * current variables plus the scripts' URL and header overrides. It then adds the jar's cookies and
 * the interpolated auth, sends through send_http_request, stores the response cookies and runs
 * post-scripts that collect test results. variables, env_changes and jar are passed by reference
 * and updated after every script, so later scripts and the final request see those changes.
 * Scripts run through async_run_script, which resumes the coroutine on its own executor.
 */
#include "runner/executor.hpp"

#include <memory>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/http/send_parts.hpp"
#include "interpolate/interpolate.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "scripts/engine.hpp"

namespace korvelan::runner {
namespace {

using interpolate::interpolate_str;

// A whitespace-only script counts as absent.
bool present(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }

// cookies is passed in by value and taken from the jar for each script, so every script sees the
// cookie changes of the scripts before it.
scripts::ScriptInput script_input(const std::string& code, const scripts::RequestCtx& ctx,
                                  const std::optional<scripts::ResponseCtx>& response, const VariableMap& variables,
                                  std::map<std::string, std::string> cookies) {
  scripts::ScriptInput in;
  in.script = code;
  in.request = ctx;
  in.response = response;
  in.variables = variables;
  in.cookies = std::move(cookies);
  return in;
}

// Each change goes into both maps; a later script's value for the same key overwrites an earlier
// one.
void take_variables(const scripts::ScriptOutput& out, VariableMap& variables, VariableMap& env_changes) {
  for (const auto& [k, v] : out.env_changes) {
    env_changes.insert_or_assign(k, v);
    variables.insert_or_assign(k, v);
  }
}

}  // namespace

// Only the text fields are rewritten on a copy; AuthNone, the grant type, in_header and
// access_token pass through unchanged.
request_auth::AuthConfig interpolate_auth(const request_auth::AuthConfig& auth, const VariableMap& vars) {
  return std::visit(
      [&](const auto& a) -> request_auth::AuthConfig {
        using A = std::decay_t<decltype(a)>;
        A c = a;
        if constexpr (std::same_as<A, request_auth::AuthBearer>) {
          c.token = interpolate_str(a.token, vars);
        } else if constexpr (std::same_as<A, request_auth::AuthApiKey>) {
          c.key = interpolate_str(a.key, vars);
          c.value = interpolate_str(a.value, vars);
        } else if constexpr (std::same_as<A, request_auth::AuthBasic>) {
          c.username = interpolate_str(a.username, vars);
          c.password = interpolate_str(a.password, vars);
        } else if constexpr (std::same_as<A, request_auth::AuthOauth2>) {
          for (std::string* f : {&c.auth_url, &c.redirect_uri, &c.token_url, &c.client_id, &c.client_secret, &c.scope,
                                 &c.header_prefix})
            *f = interpolate_str(*f, vars);
        }
        return c;
      },
      auth);
}

// The handler is shared and the output is posted to the handler's executor, following the same
// pattern as send_http_request.
boost::asio::awaitable<scripts::ScriptOutput> async_run_script(scripts::ScriptInput input) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(scripts::ScriptOutput)>(
      [&](auto handler) {
        auto target = boost::asio::get_associated_executor(handler, ex);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        scripts::run_script_async(std::move(input), [shared, target](scripts::ScriptOutput out) mutable {
          boost::asio::post(target, [shared, out = std::move(out)]() mutable { (*shared)(std::move(out)); });
        });
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<CollectionRunItem> execute_http_request(const CollectionRequest& request, VariableMap& variables,
                                                               VariableMap& env_changes,
                                                               std::vector<cookies::JarCookie>& jar,
                                                               http::Client& client, const ExecHooks& hooks) {
  CollectionRunItem item;
  item.name = request.name;

  // 1. The request as every script sees it.
  scripts::RequestCtx ctx;
  ctx.method = request.method;
  // The context is interpolated with the variables as they stood before any pre-script.
  ctx.url = interpolate_str(request.url, variables);
  for (const auto& [k, v] : request.headers)
    if (!k.empty()) ctx.headers.insert_or_assign(interpolate_str(k, variables), interpolate_str(v, variables));
  if (request.body) ctx.body = interpolate_str(*request.body, variables);
  // url0 is fixed before any script runs, so every pre-script gets the cookies for the original
  // URL.
  const std::string url0 = ctx.url;
  // A URL that cannot be sent is refused before any cookie is chosen for it.
  if (auto problem = http::url_problem(url0)) {
    item.error = std::move(*problem);
    co_return item;
  }
  std::optional<std::string> url_override;
  std::map<std::string, std::string> header_overrides;

  // 2. Pre-scripts: the folders' from the top, then the request's own.
  struct Script {
    const std::string* code;
    bool folder;
  };
  std::vector<Script> pre;
  for (const auto& s : request.folder_pre_scripts) pre.push_back({&s, true});
  if (request.pre_script) pre.push_back({&*request.pre_script, false});
  // Every pre-script sees the same ctx, but sees the variables and jar as the earlier scripts left
  // them.
  for (const auto& s : pre) {
    if (text::trim(*s.code).empty()) continue;
    auto out = co_await async_run_script(
        script_input(*s.code, ctx, std::nullopt, variables, cookies::select_request_cookies(jar, url0)));
    if (out.error) {
      item.error = (s.folder ? "Folder pre-script: " : "Pre-script: ") + *out.error;
      co_return item;
    }
    take_variables(out, variables, env_changes);
    cookies::apply_cookie_changes(jar, out.cookie_changes);
    // An override is kept only if it differs from ctx.url. A later script that sets the URL back
    // to ctx.url does not clear an earlier override.
    if (out.request_url && *out.request_url != ctx.url) url_override = *out.request_url;
    if (out.request_headers)
      for (const auto& [k, v] : *out.request_headers) {
        auto it = ctx.headers.find(k);
        // Only new or changed headers become overrides, compared against the pre-script context,
        // not against earlier overrides.
        if (it == ctx.headers.end() || it->second != v) header_overrides.insert_or_assign(k, v);
      }
  }

  // 3. The final request.
  HttpExecRequest final_req;
  // The URL, headers, body and params are interpolated again, so variables set by pre-scripts take
  // effect here.
  final_req.url = url_override ? *url_override : interpolate_str(request.url, variables);
  for (const auto& [k, v] : request.headers)
    final_req.headers.emplace_back(interpolate_str(k, variables), interpolate_str(v, variables));
  // An override replaces the first header with a case-insensitively equal name (e.g. "accept"
  // replaces "Accept"); otherwise it is appended.
  for (const auto& [name, value] : header_overrides) {
    bool found = false;
    for (auto& [k, v] : final_req.headers)
      if (text::ascii_iequal(k, name)) {
        v = value;
        found = true;
        break;
      }
    if (!found) final_req.headers.emplace_back(name, value);
  }
  // A second check is needed because a script override or new variables can produce a URL that
  // cannot be sent.
  if (auto problem = http::url_problem(final_req.url)) {
    item.error = std::move(*problem);
    co_return item;
  }
  {
    // Cookies are chosen for the final URL and added after the header overrides.
    const auto jar_cookies = cookies::select_request_cookies(jar, final_req.url);
    cookies::add_cookie_header(final_req.headers, cookies::HeaderPairs(jar_cookies.begin(), jar_cookies.end()));
  }
  if (request.body) {
    std::string b = interpolate_str(*request.body, variables);
    // A body that interpolates to an empty string is not sent at all.
    if (!b.empty()) final_req.body = std::move(b);
  }
  for (const auto& [k, v] : request.params)
    final_req.params.emplace_back(interpolate_str(k, variables), interpolate_str(v, variables));
  if (request.form_data) {
    Pairs form;
    for (const auto& [k, v] : *request.form_data)
      form.emplace_back(interpolate_str(k, variables), interpolate_str(v, variables));
    final_req.form_data = std::move(form);
  }
  // A request without auth gets the variant's default, AuthNone.
  final_req.auth = request.auth ? interpolate_auth(*request.auth, variables) : request_auth::AuthConfig{};
  // A timeout of zero or less means no limit; the cast to unsigned happens only after the positive
  // check.
  if (request.timeout_ms && *request.timeout_ms > 0) final_req.timeout_ms = static_cast<std::uint64_t>(*request.timeout_ms);
  final_req.method = request.method;
  final_req.ssl_verify = request.ssl_verify;
  // An oauth2 record without a token fails here without sending anything.
  if (const auto* o = std::get_if<request_auth::AuthOauth2>(&final_req.auth); o && o->access_token.empty()) {
    item.error = "OAuth2 access token required - obtain a token first (Get New Access Token)";
    co_return item;
  }

  // 4. The exchange.
  const std::string sent_url = final_req.url;
  auto response = co_await send_http_request(std::move(final_req), client, hooks.display_url, hooks.stop);
  if (!response) {
    item.error = std::move(response.error());
    co_return item;
  }

  // 5. The response's cookies.
  cookies::store_set_cookies(jar, response->headers, sent_url, hooks.is_public_suffix);

  // 6. Post-scripts: the request's own, then the folders' from the request's folder outward.
  scripts::ResponseCtx rctx;
  // The script view of the response is copied before the response moves into the item.
  rctx.status = response->status;
  rctx.status_text = response->status_text;
  rctx.headers = response->headers;
  rctx.body = response->body;
  rctx.duration_ms = response->duration_ms;
  rctx.stream_data = response->event_stream_data;
  item.response = std::move(*response);
  std::vector<Script> post;
  if (request.post_script) post.push_back({&*request.post_script, false});
  for (const auto& s : request.folder_post_scripts) post.push_back({&s, true});
  // A post-script error stops the remaining scripts, but the item keeps its response and the test
  // results gathered so far.
  for (const auto& s : post) {
    if (!present(*s.code)) continue;
    auto out = co_await async_run_script(
        script_input(*s.code, ctx, rctx, variables, cookies::select_request_cookies(jar, sent_url)));
    if (out.error) {
      item.error = (s.folder ? "Folder post-script: " : "Post-script: ") + *out.error;
      co_return item;
    }
    take_variables(out, variables, env_changes);
    for (auto& t : out.test_results) item.test_results.push_back(std::move(t));
    cookies::apply_cookie_changes(jar, out.cookie_changes);
  }
  co_return item;
}

}  // namespace korvelan::runner
