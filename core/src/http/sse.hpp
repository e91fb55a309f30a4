#pragma once
// Incremental parser of "text/event-stream" response bodies. Feed it the body chunk by chunk as
// it arrives; each call returns the events that the bytes completed.
//
//   http::SseParser p;
//   for (auto chunk : body) for (auto& ev : http::parse_sse_chunk(p, chunk)) deliver(ev);
//   if (auto last = http::finish_sse_event(p)) deliver(*last);   // after the body has ended
//
// Lines end at a line feed only (one carriage return right before it is dropped); a blank line
// dispatches the event being assembled. Fields "data", "event" and "id" are read, the rest
// ignored, comments (":" first) too. Lines are split on bytes, so a chunk boundary inside a UTF-8
// character or between CR and LF changes nothing; names and values are decoded as UTF-8 with
// U+FFFD for invalid sequences. The parser never fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelan::http {

struct SseEvent {
  std::string event;  // "message" when the event had no "event" line
  std::string data;   // the data lines joined by "\n"
  std::optional<std::string> id;  // the last "id" seen on the stream so far
  bool operator==(const SseEvent&) const = default;
};

struct SseParser {
  // Bytes received but not yet consumed; between calls at most one unfinished line.
  std::string buffer;
  std::vector<std::string> data_lines;
  std::optional<std::string> event_type;
  std::optional<std::string> last_id;
};

std::vector<SseEvent> parse_sse_chunk(SseParser& parser, std::string_view chunk);

// Dispatches the event being assembled: none when it has no data lines (its event type is
// dropped). last_id stays for the following events.
std::optional<SseEvent> finish_sse_event(SseParser& parser);

}  // namespace korvelan::http
