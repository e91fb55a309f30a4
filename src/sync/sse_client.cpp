// The server-event listener and its block parser.
#include "sync/sse_client.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "context/settings.hpp"
#include "platform/http/http.hpp"
#include "platform/http/reply_text.hpp"
#include "platform/log/log.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::sync {

namespace {
// Log target for the connect and status messages of the reconnect loop.
constexpr std::string_view kSseTarget = "korvelan_lib::sync::sse_client";

// Strips ASCII whitespace from both ends. A view that is all whitespace, or empty, becomes empty.
std::string_view sse_trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The event name of one block (its text up to and including the blank line).
std::string_view sse_block_name(std::string_view block) {
  // A block without an `event:` line counts as "message". When there are several, the last one
  // wins.
  std::string_view name = "message";
  while (!block.empty()) {
    const auto nl = block.find('\n');
    auto line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Drops the 6 characters of "event:" and trims, so "event: update\r" becomes "update".
    if (line.starts_with("event:")) name = sse_trim(line.substr(6));
  }
  return name;
}

// Waits for `d` or until stopped; false when stopped.
bool sse_pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false and nothing notifies `cv`, so the wait ends only on timeout or
  // on a stop request. The mutex and condition variable are local and serve only as a stoppable
  // sleep.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Records the status and whether a response head arrived, for the reconnect loop to inspect. Body
// bytes reach the parser only when the status is 2xx.
class SseStreamHandler final : public http::ResponseHandler {
 public:
  SseStreamHandler(std::size_t max_block, runtime::WakeSignal& wake) : parser_(max_block), wake_(wake) {}
  void on_head(const http::Head& head) override {
    status = head.status;
    headed = true;
  }
  bool on_data(std::string_view chunk) override {
    if (status < 200 || status > 299) return false;
    // Raises the wake signal once for each completed "update" block in this chunk.
    for (std::size_t n = parser_.feed(chunk); n > 0; --n) wake_.notify();
    return true;
  }
  void on_complete(std::expected<void, http::Error> r) override { result = std::move(r); }

  std::uint16_t status = 0;
  bool headed = false;
  std::expected<void, http::Error> result;

 private:
  EventStreamParser parser_;
  runtime::WakeSignal& wake_;
};
}  // namespace

std::size_t EventStreamParser::feed(std::string_view chunk) {
  if (chunk.empty()) return 0;
  // A CR that ended the previous chunk and the LF that starts this one are one line end.
  if (!pending_.empty() && pending_.back() == '\r' && chunk.front() == '\n') {
    pending_.pop_back();
    // Removing the CR shortened the buffer, so `scanned_` is clamped to stay within it.
    if (scanned_ > pending_.size()) scanned_ = pending_.size();
  }
  pending_.reserve(pending_.size() + chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // Drops a CR only when an LF follows in the same chunk, folding CR LF to LF. A lone CR stays
    // in the buffer.
    if (chunk[i] == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n') continue;
    pending_.push_back(chunk[i]);
  }
  std::size_t updates = 0;
  // Starts one byte before the previous end so that a blank line split across chunks is found.
  // With `pending_` "a\n" and `scanned_` 2, the chunk "\n" makes the search start at 1 and find
  // "\n\n" there.
  std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  for (;;) {
    const auto end = pending_.find("\n\n", from);
    if (end == std::string::npos) break;
    // The first terminator after an overflow ends the oversized block, which is dropped without
    // being counted.
    if (skipping_)
      skipping_ = false;
    else if (sse_block_name(std::string_view(pending_).substr(0, end + 2)) == "update")
      ++updates;
    // Removes the block together with its blank line. Later searches start at 0 in what remains.
    pending_.erase(0, end + 2);
    from = 0;
  }
  scanned_ = pending_.size();
  if (pending_.size() > max_block_) {
    // A block that never ends is not kept whole: the rest of it is skipped up to its blank line.
    pending_.erase(0, pending_.size() - 1);
    scanned_ = pending_.size();
    skipping_ = true;
  }
  return updates;
}

std::string event_stream_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/workspaces/events";
}

void sse_client_run(std::string base_url, AccessTokenSource token, const SseOptions& options, std::stop_token stop) {
  const std::string url = event_stream_url(base_url);
  // With no wake signal in the options, the process-wide signal is used.
  runtime::WakeSignal& wake = options.wake ? *options.wake : sync_wake_signal();
  std::shared_ptr<http::Client> client;
  while (!stop.stop_requested()) {
    // The client is created lazily. If creation fails, it is tried again on the next pass after
    // the pause.
    if (!client) {
      if (auto c = http::Client::create({})) client = std::move(*c);
    }
    // The token is asked for on every attempt, so each reconnect sends the token current at that
    // moment.
    auto tok = token ? token() : std::nullopt;
    if (!tok || !client) {
      if (!sse_pause(options.reconnect_delay, stop)) return;
      continue;
    }
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers.emplace_back("Authorization", fmt::format("Bearer {}", *tok));
    req.headers.emplace_back("User-Agent", std::string(context::settings::kSyncUserAgent));
    req.connect_timeout = options.connect_timeout;
    SseStreamHandler handler(options.max_block, wake);
    // Blocks for the life of the stream, until the connection ends, fails or is stopped.
    client->perform(std::move(req), handler, stop);
    if (stop.stop_requested()) return;
    // No head means the request never got a response. A success result without a head is logged as
    // "no response".
    if (!handler.headed) {
      log::debug(kSseTarget, "sse: connect failed: {}",
                 handler.result ? std::string("no response") : handler.result.error().message);
    } else if (handler.status < 200 || handler.status > 299) {
      const auto reason = http::reason_phrase(handler.status);
      log::warn(kSseTarget, "sse: server returned status {} {}", handler.status, reason ? *reason : "<unknown status code>");
    }
    // The pause also follows a stream that ended normally, so reconnects are at least
    // `reconnect_delay` apart.
    if (!sse_pause(options.reconnect_delay, stop)) return;
  }
}

}  // namespace korvelan::sync
