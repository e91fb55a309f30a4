/*
 * Runs a collection as a coroutine. It loads the requested saved requests and fetches OAuth2
 * tokens one by one. It then registers a stop source under the run token, reads client
 * certificates and hands everything to the runner, with hooks that emit "collection-run" events.
 * Start and result events each count their own index and map it back to a request id through a
 * shared id list. cancel_collection_run signals the registered stop source, and the run removes
 * its entry on each return after registration.
 */
#include "commands/collection/collection.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context/state.hpp"
#include "commands/collection/load.hpp"
#include "core/src/http/client_build.hpp"
#include "platform/log/log.hpp"
#include "runner/executor.hpp"
#include "runner/run_loop.hpp"
#include "services/client_certs.hpp"
#include "services/cookies.hpp"
#include "services/oauth2_token.hpp"
#include "services/url_credentials.hpp"

// GCC 12 takes the frame deallocation of Boost.Asio coroutines for a mismatched delete (a false
// positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvelan::commands::collection {
namespace {

constexpr std::string_view kTarget = "korvelan_lib::commands::collection";

// Events are best effort: a missing app handle or a throwing emit leaves the run going.
void emit(const std::shared_ptr<dispatch::AppHandle>& app, const nlohmann::ordered_json& payload) {
  if (!app) return;
  try {
    app->emit(kCollectionRunEvent, payload);
  } catch (...) {
    // An undeliverable progress event is ignored.
  }
}

// The token step of subsystem 4 awaited: the record with its access token, or the error.
boost::asio::awaitable<Result<request_auth::AuthConfig>> async_access_token(context::AppState& state, std::int64_t id,
                                                                           request_auth::AuthConfig auth) {
  // Turns the callback-based token lookup into an awaitable. The handler is kept in a shared_ptr
  // so the callback lambda stays copyable, and completion is posted to the handler's executor so
  // the coroutine resumes there rather than on the callback's thread.
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result<request_auth::AuthConfig>)>(
      [&](auto handler) {
        auto target = boost::asio::get_associated_executor(handler, ex);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        services::oauth2_access_token_for(state, id, std::move(auth),
                                          [shared, target](Result<request_auth::AuthConfig> r) mutable {
                                            boost::asio::post(target, [shared, r = std::move(r)]() mutable {
                                              (*shared)(std::move(r));
                                            });
                                          });
      },
      boost::asio::use_awaitable);
}

// Removes the run's stop source; if the lock fails, the entry stays in place.
void unregister(context::AppState& state, std::uint64_t token) {
  auto runs = state.collection_runs.lock();
  if (runs) (*runs)->erase(token);
}

}  // namespace

nlohmann::ordered_json run_event_payload(std::uint64_t token, std::uint64_t index, std::int64_t request_id,
                                         std::string_view phase, std::string_view name,
                                         const runner::CollectionRunItem* result) {
  nlohmann::ordered_json o;
  o["token"] = token;
  o["index"] = index;
  o["requestId"] = request_id;
  o["phase"] = phase;
  o["name"] = name;
  o["result"] = result ? runner::to_json(*result) : nlohmann::ordered_json(nullptr);
  return o;
}

void report_run_progress(const RunProgress& p, const runner::CollectionRunItem& item) {
  // fetch_add gives each finished request its own index (0, 1, 2, and so on) even when results
  // arrive concurrently; past the end of the id list, the request id reads -1.
  const std::uint64_t index = p.counter->fetch_add(1);
  const std::int64_t id = p.ids && index < p.ids->size() ? (*p.ids)[index] : -1;
  emit(p.app, run_event_payload(p.token, index, id, "result", item.name, &item));
}

boost::asio::awaitable<Result<runner::CollectionRunResult>> run_collection_loop(
    context::AppState& state, std::shared_ptr<dispatch::AppHandle> app, std::int64_t workspace_id,
    std::vector<std::int64_t> request_ids, std::map<std::string, std::string> env_vars, std::uint64_t run_token) {
  // 1. Load.
  std::vector<std::pair<std::int64_t, runner::CollectionRequest>> loaded;
  {
    // The lock is scoped to loading, so it is released before any token fetch or request.
    auto conn = state.db->lock();
    CO_TRY(conn);
    auto l = load_collection_tree(**conn, workspace_id, request_ids);
    CO_TRY(l);
    loaded = std::move(*l);
  }
  // 2. Split.
  auto ids = std::make_shared<std::vector<std::int64_t>>();
  std::vector<runner::CollectionRequest> requests;
  // ids is shared because the start hook and progress reporting keep it beyond this frame.
  ids->reserve(loaded.size());
  requests.reserve(loaded.size());
  for (auto& [id, r] : loaded) {
    ids->push_back(id);
    requests.push_back(std::move(r));
  }
  runner::VariableMap start;
  for (auto& [k, v] : env_vars) start.insert_or_assign(k, std::move(v));

  // 4. OAuth2 tokens, one at a time, before anything is sent.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto& req = requests[i];
    // Only OAuth2 auth gets a token; other kinds stay as loaded.
    if (!req.auth || !std::holds_alternative<request_auth::AuthOauth2>(*req.auth)) continue;
    // The auth is interpolated with the environment overlaid by the request's folder variables, so
    // a folder's client_id replaces an environment one of the same name.
    runner::VariableMap vars = start;
    for (const auto& [k, v] : req.folder_vars) vars.insert_or_assign(k, v);
    auto token = co_await async_access_token(state, (*ids)[i], runner::interpolate_auth(*req.auth, vars));
    // On a failed fetch, the request keeps its stored access token and the run goes on; only the
    // token field is copied back, not the interpolated values.
    if (token)
      if (const auto* o = std::get_if<request_auth::AuthOauth2>(&*token))
        std::get<request_auth::AuthOauth2>(*req.auth).access_token = o->access_token;
  }

  // 5. Register.
  auto cancel = std::make_shared<std::stop_source>();
  // The stop source is registered only now, so a cancel during token fetching finds no entry; a
  // failed lock skips registration without failing the run.
  if (auto runs = state.collection_runs.lock()) (**runs).insert_or_assign(run_token, cancel);

  // 6. Client certificates.
  std::vector<korvelan::http::ClientCertMaterial> certs;
  {
    auto conn = state.db->lock();
    // From here on, every exit must unregister, or the stop source stays in collection_runs.
    if (!conn) {
      unregister(state, run_token);
      co_return fail(std::move(conn.error()));
    }
    auto loaded_certs = services::read_client_cert_files(**conn);
    // Certificate warnings are only logged, and the run continues with the entries that loaded.
    for (const auto& w : loaded_certs.warnings) log::warn(kTarget, "run_collection: client cert warning: {}", w);
    certs = std::move(loaded_certs.entries);
  }

  // 7, 8. The requests.
  RunProgress progress{app, run_token, std::make_shared<std::atomic<std::uint64_t>>(0), ids};
  // Start events count with their own plain counter, separate from the atomic result counter, so
  // the two index sequences are independent.
  auto start_counter = std::make_shared<std::uint64_t>(0);
  runner::RunHooks hooks;
  hooks.on_start = [app, run_token, ids, start_counter](std::size_t, const runner::CollectionRequest& r) {
    const std::uint64_t index = (*start_counter)++;
    const std::int64_t id = index < ids->size() ? (*ids)[index] : -1;
    emit(app, run_event_payload(run_token, index, id, "start", r.name, nullptr));
  };
  hooks.on_result = [progress](const runner::CollectionRunItem& item) { report_run_progress(progress, item); };
  // The client gets the matched certificate entry's identity and CA, or neither when the pointer
  // is null, along with the verify flag.
  hooks.build_client = [](const korvelan::http::ClientCertMaterial* entry, bool verify) {
    std::optional<korvelan::http::ClientIdentity> identity;
    std::optional<std::string> ca;
    if (entry) {
      identity = entry->identity;
      ca = entry->ca;
    }
    return korvelan::http::build_http_client(verify, identity, ca);
  };
  // URLs shown in results have their embedded credentials removed.
  hooks.exec.display_url = [](std::string_view u) { return services::strip_url_credentials(u); };
  hooks.exec.is_public_suffix = [](std::string_view d) { return services::is_public_suffix(d); };
  auto result = co_await runner::run_requests(*ids, std::move(requests), std::move(start), std::move(certs),
                                              cancel->get_token(), std::move(hooks));

  // 10. Unregister.
  unregister(state, run_token);
  co_return result;
}

boost::asio::awaitable<Result<runner::CollectionRunResult>> run_collection(
    std::int64_t workspace_id, std::vector<std::int64_t> request_ids, std::map<std::string, std::string> env_vars,
    std::uint64_t run_token, context::AppState& state, std::shared_ptr<dispatch::AppHandle> app) {
  co_return co_await run_collection_loop(state, std::move(app), workspace_id, std::move(request_ids),
                                         std::move(env_vars), run_token);
}

void cancel_collection_run(std::uint64_t run_token, context::AppState& state) {
  auto runs = state.collection_runs.lock();
  if (!runs) return;
  // Only signals the stop source, since the run unregisters itself; an unknown token or a failed
  // lock does nothing.
  if (auto it = (*runs)->find(run_token); it != (*runs)->end()) it->second->request_stop();
}

}  // namespace korvelan::commands::collection
