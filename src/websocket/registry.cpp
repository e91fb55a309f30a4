/*
 * Builds opening requests from saved requests and runs connect, send and close against a
 * WsRegistry. The locked map holds open connections. A separate multimap, guarded by its own
 * mutex, holds a cancel signal for each connect still opening. That signal is added before prepare
 * runs and removed when prepare fails or open reports back. ws_close and close_all fire those
 * signals, and they take connections out of the map before closing them outside the lock.
 */
#include "websocket/registry.hpp"

#include <chrono>
#include <mutex>

#include "http/send_parts.hpp"
#include "platform/text/base64.hpp"

namespace korvelan::websocket {

std::vector<std::pair<std::string, std::string>> opening_headers(const std::vector<HeaderRow>& rows,
                                                                 const request_auth::AuthConfig& auth) {
  std::vector<std::pair<std::string, std::string>> out;
  // Only the exact text "0" disables a row; rows without a name are dropped.
  for (const auto& row : rows)
    if (row.enabled != "0" && !row.name.empty()) out.emplace_back(row.name, row.value);
  // An API key meant for the query adds nothing to the opening request.
  if (auto header = http::auth_header(auth, "Authorization")) out.push_back(std::move(*header));
  return out;
}

Result<OpenRequest> opening_request(std::int64_t request_id, const SavedRequestView& request,
                                    const request_auth::AuthConfig& resolved_auth) {
  // The mismatch is refused before any header is built.
  if (request.id != request_id) return fail(std::string(kIdMismatch));
  OpenRequest out;
  out.url = request.url;
  out.headers = opening_headers(request.headers, resolved_auth);
  out.subprotocols = request.subprotocols;
  out.request_id = request_id;
  out.tls.verify = request.ssl_verify;
  // A timeout of zero or below keeps the default open_timeout.
  if (request.timeout_ms && *request.timeout_ms > 0) out.limits.open_timeout = std::chrono::milliseconds(*request.timeout_ms);
  return out;
}

namespace {

// The cancel signal of a connect still opening, known to ws_close until the connect has ended.
std::shared_ptr<CancelSignal> add_opening(WsRegistry& registry, std::int64_t request_id) {
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(registry.opening_mutex);
  registry.opening.emplace(request_id, signal);
  return signal;
}

void remove_opening(WsRegistry& registry, std::int64_t request_id, const std::shared_ptr<CancelSignal>& signal) {
  std::lock_guard lock(registry.opening_mutex);
  auto [from, to] = registry.opening.equal_range(request_id);
  for (auto it = from; it != to; ++it)
    if (it->second == signal) {
      registry.opening.erase(it);
      return;
    }
}

void cancel_openings(WsRegistry& registry, std::int64_t request_id) {
  std::vector<std::shared_ptr<CancelSignal>> signals;
  {
    std::lock_guard lock(registry.opening_mutex);
    auto [from, to] = registry.opening.equal_range(request_id);
    for (auto it = from; it != to; ++it) signals.push_back(it->second);
    registry.opening.erase(from, to);
  }
  // The signals are fired after opening_mutex has been released.
  for (auto& s : signals) s->fire();
}

}  // namespace

void ws_connect(std::shared_ptr<WsRegistry> registry, std::int64_t request_id, Prepare prepare, Open open,
                std::function<void(Result<void>)> done) {
  {
    auto map = registry->lock();
    if (!map) return done(fail(map.error()));
    // This is only an early check: another connect may still register first, which is tested again
    // once the connection is open.
    if ((*map)->contains(request_id)) return done(fail(std::string(kAlreadyOpen)));
  }
  // The signal is registered before prepare runs, so a ws_close during prepare reaches it.
  auto opening = add_opening(*registry, request_id);
  prepare([registry, request_id, opening, open = std::move(open), done = std::move(done)](Result<OpenRequest> req) mutable {
    if (!req) {
      remove_opening(*registry, request_id, opening);
      return done(fail(req.error()));
    }
    // cancel_openings has already removed a fired signal, so there is nothing to remove here.
    if (opening->fired()) return done(fail(std::string(kConnectCancelled)));
    req->cancel = opening;
    open(std::move(*req), [registry, request_id, opening, done = std::move(done)](Result<std::shared_ptr<WsConnection>> conn) {
      // The signal is removed first, so no later ws_close fires the signal of a connect that has
      // finished.
      remove_opening(*registry, request_id, opening);
      if (!conn) return done(fail(conn.error()));
      // A ws_close that came while the last step of the opening ran: the connection is ended.
      if (opening->fired()) {
        // The connection is released when `closed` goes out of scope at the return.
        std::shared_ptr<WsConnection> closed = std::move(*conn);
        return done(fail(std::string(kConnectCancelled)));
      }
      std::shared_ptr<WsConnection> refused;  // discarded after the lock is released: that ends it
      {
        auto map = registry->lock();
        if (!map) {
          refused = std::move(*conn);
        } else if ((*map)->contains(request_id)) {
          refused = std::move(*conn);
        } else {
          (*map)->emplace(request_id, std::move(*conn));
          return done({});
        }
        // A failed lock reports the lock's error rather than kConcurrent.
        if (!map) return done(fail(map.error()));
      }
      // Reached only when another connect registered this id first.
      done(fail(std::string(kConcurrent)));
    });
  });
}

Result<void> ws_send(WsRegistry& registry, const EmitFn& emit, std::int64_t request_id, std::string_view msg_type,
                     std::string_view data) {
  {
    auto map = registry.lock();
    TRY(map);
    auto it = (*map)->find(request_id);
    if (it == (*map)->end()) return fail(std::string(kNoOpen));
    WsOutgoing item;
    if (msg_type == "text") {
      item = WsOutgoing::text(std::string(data));
    } else if (msg_type == "binary") {
      auto bytes = text::base64_decode(data);
      TRY_CTX("invalid base64 payload", bytes);
      item = WsOutgoing::binary(std::move(*bytes));
    } else {
      // An unknown type fails before anything is queued.
      return fail("unknown message type '" + std::string(msg_type) + "'");
    }
    // The "out" event is emitted before the writer can take the frame: an answer of the peer (an
    // echo, a close) is read only after the frame is written, so its event always comes later.
    const bool queued = it->second->sender.send(std::move(item), [&] {
      emit_ws_event(emit, ws_out_event(request_id, msg_type, std::string(data)));
    });
    if (!queued) return fail(std::string(kWriterGone));
  }
  return {};
}

Result<void> ws_close(WsRegistry& registry, std::int64_t request_id, std::optional<std::uint16_t> code,
                      std::optional<std::string> reason) {
  // Pending connects are cancelled even when no connection is open.
  cancel_openings(registry, request_id);
  std::shared_ptr<WsConnection> entry;
  {
    auto map = registry.lock();
    TRY(map);
    auto it = (*map)->find(request_id);
    // Closing an id with no open connection succeeds.
    if (it == (*map)->end()) return {};
    entry = std::move(it->second);
    (*map)->erase(it);
  }
  // The close is queued before the cancel fires, and the code defaults to 1000.
  entry->sender.send(WsOutgoing::close(code.value_or(1000), reason.value_or(std::string())));
  entry->cancel->fire();
  return {};
}

void close_all(WsRegistry& registry) {
  std::multimap<std::int64_t, std::shared_ptr<CancelSignal>> opening;
  {
    std::lock_guard lock(registry.opening_mutex);
    // The swap empties the shared multimap under the lock; the signals fire afterwards without it.
    opening.swap(registry.opening);
  }
  for (auto& [id, signal] : opening) signal->fire();
  std::map<std::int64_t, std::shared_ptr<WsConnection>> all;
  {
    // Unlike the other functions, this uses lock_ignoring_poison, so there is no error path here.
    auto map = registry.lock_ignoring_poison();
    all.swap(*map);
  }
  for (auto& [id, conn] : all) {
    // Every connection gets code 1001 with an empty reason.
    conn->sender.send(WsOutgoing::close(1001, std::string()));
    conn->cancel->fire();
  }
}

}  // namespace korvelan::websocket
