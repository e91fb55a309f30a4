#pragma once
// The listener on the sync server's event stream: one long GET on "/workspaces/events" that
// raises the engine's wake-up signal for every event named "update", reconnecting after a pause
// whenever the stream cannot be opened or ends.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/runtime/signals.hpp"
#include "sync/engine.hpp"

namespace korvelan::sync {

// Splits the stream into blocks ended by a blank line and reads only their event names. It works
// on bytes: a CR LF pair or a UTF-8 sequence split across chunks loses nothing. A block longer
// than `max_block` bytes is dropped up to its blank line.
class EventStreamParser {
 public:
  explicit EventStreamParser(std::size_t max_block = 1024 * 1024) : max_block_(max_block) {}
  // The number of complete events named "update" in what has arrived so far (since the last call).
  std::size_t feed(std::string_view chunk);
  std::size_t buffered() const { return pending_.size(); }

 private:
  std::string pending_;  // CR LF folded to LF; may end with a CR whose LF is still to come
  std::size_t scanned_ = 0;
  bool skipping_ = false;
  std::size_t max_block_;
};

// The URL of the event stream: the base without trailing "/" plus "/workspaces/events".
std::string event_stream_url(std::string_view base_url);

struct SseOptions {
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_block = 1024 * 1024;
  // Null: the process-wide sync_wake_signal.
  std::shared_ptr<runtime::WakeSignal> wake;
};

void sse_client_run(std::string base_url, AccessTokenSource token, const SseOptions& options, std::stop_token stop);

}  // namespace korvelan::sync
