#include "core/src/http/sse.hpp"

#include "platform/text/utf8.hpp"

namespace korvelan::http {

namespace {

void handle_line(SseParser& p, std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (auto ev = finish_sse_event(p)) out.push_back(std::move(*ev));
    return;
  }
  if (line.front() == ':') return;
  std::string_view name = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  // Names are compared as bytes: an invalid byte can never make a known name.
  if (name == "data") {
    p.data_lines.push_back(text::to_utf8_lossy(value));
  } else if (name == "event") {
    p.event_type = text::to_utf8_lossy(value);
  } else if (name == "id") {
    p.last_id = text::to_utf8_lossy(value);
  }
}

}  // namespace

std::vector<SseEvent> parse_sse_chunk(SseParser& p, std::string_view chunk) {
  std::vector<SseEvent> out;
  if (chunk.empty()) return out;
  // Only the new bytes are searched for line feeds: the kept buffer holds none.
  std::size_t scan_from = p.buffer.size();
  p.buffer.append(chunk);
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = p.buffer.find('\n', scan_from);
    if (lf == std::string::npos) break;
    std::string_view line(p.buffer.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_line(p, line, out);
    start = lf + 1;
    scan_from = start;
  }
  p.buffer.erase(0, start);
  return out;
}

std::optional<SseEvent> finish_sse_event(SseParser& p) {
  if (p.data_lines.empty()) {
    p.event_type.reset();
    return std::nullopt;
  }
  SseEvent ev;
  ev.event = p.event_type ? std::move(*p.event_type) : std::string("message");
  std::size_t total = p.data_lines.size() - 1;
  for (const auto& d : p.data_lines) total += d.size();
  ev.data.reserve(total);
  for (std::size_t i = 0; i < p.data_lines.size(); ++i) {
    if (i) ev.data.push_back('\n');
    ev.data += p.data_lines[i];
  }
  ev.id = p.last_id;
  p.data_lines.clear();
  p.event_type.reset();
  return ev;
}

}  // namespace korvelan::http
