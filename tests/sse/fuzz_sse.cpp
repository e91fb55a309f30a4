// Feeds arbitrary bytes to the event-stream parser whole, in two chunks at a split taken from the
// input, and byte by byte: the events must be the same and every text valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/http/sse.hpp"
#include "platform/text/utf8.hpp"

namespace {

using korvelan::http::SseEvent;
using korvelan::http::SseParser;

std::vector<SseEvent> run(std::string_view s, std::size_t cut, bool bytewise) {
  SseParser p;
  std::vector<SseEvent> out;
  auto take = [&](std::string_view c) {
    auto evs = korvelan::http::parse_sse_chunk(p, c);
    out.insert(out.end(), evs.begin(), evs.end());
    if (p.buffer.find('\n') != std::string::npos) std::abort();
  };
  if (bytewise) {
    for (std::size_t i = 0; i < s.size(); ++i) take(s.substr(i, 1));
  } else {
    take(s.substr(0, cut));
    take(s.substr(cut));
  }
  if (auto last = korvelan::http::finish_sse_event(p)) out.push_back(*last);
  return out;
}

}  // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  auto whole = run(s, s.size(), false);
  if (run(s, cut, false) != whole || run(s, 0, true) != whole) std::abort();
  for (const auto& e : whole) {
    using korvelan::text::is_valid_utf8;
    if (!is_valid_utf8(e.event) || !is_valid_utf8(e.data) || (e.id && !is_valid_utf8(*e.id))) std::abort();
  }
  return 0;
}
