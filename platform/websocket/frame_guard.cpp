/*
 * Sits between transport reads and the client: prepare and commit append received bytes to buf_,
 * scan advances ready_ over the bytes it has checked, and take hands on bytes from head_ up to
 * ready_. The indices keep head_ <= ready_ <= size_ <= buf_.size(). Scanning moves from Handshake
 * to Frames, or to Passthrough for a non-101 answer or after a close frame; Failed freezes ready_,
 * so refused bytes are never taken. Over-long length headers and bad close codes are rewritten in
 * buf_ itself, shifting size_ to match.
 */
#include "platform/websocket/frame_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace korvelan::websocket {

namespace {
constexpr std::string_view kCrlfCrlf = "\r\n\r\n";
constexpr std::string_view kProtocolViolation = "Protocol violation";
}  // namespace

// For example 1005, 1006 and 1015 are refused, as are 1004, 1014 and anything below 1000.
bool FrameGuard::close_code_allowed(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

char* FrameGuard::prepare(std::size_t n) {
  // Drop what has been taken once it is most of the buffer, so the buffer stays small.
  if (head_ > 0 && (head_ == size_ || head_ >= buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + head_, size_ - head_);
    size_ -= head_;
    ready_ -= head_;
    head_ = 0;
  }
  // The buffer only grows, so later prepares reuse its room.
  if (buf_.size() < size_ + n) buf_.resize(size_ + n);
  return buf_.data() + size_;
}

void FrameGuard::commit(std::size_t n) {
  size_ += n;
  scan();
}

std::size_t FrameGuard::take(char* out, std::size_t max) {
  // Only checked bytes can be taken, never received bytes still waiting for scan.
  const std::size_t n = std::min(max, ready_ - head_);
  std::memcpy(out, buf_.data() + head_, n);
  head_ += n;
  return n;
}

void FrameGuard::fail(std::string text) {
  mode_ = Mode::Failed;
  error_ = std::move(text);
}

bool FrameGuard::scan_handshake() {
  while (ready_ < size_) {
    const char c = buf_[ready_++];
    // Twelve characters are enough to compare against "HTTP/1.1 101".
    if (status_line_.size() < 12) status_line_.push_back(c);
    // A '\r' that breaks a partial match restarts the count at 1: in "\r\n\r\r\n\r\n" the count
    // goes 1, 2, 3, then back to 1, then on to 4.
    crlf_seen_ = (c == kCrlfCrlf[crlf_seen_]) ? crlf_seen_ + 1 : (c == '\r' ? 1 : 0);
    if (crlf_seen_ == 4) {
      // Only a 101 answer is followed by frames; any other answer ends the connection anyway.
      mode_ = status_line_.starts_with("HTTP/1.1 101") ? Mode::Frames : Mode::Passthrough;
      return true;
    }
  }
  return false;
}

void FrameGuard::scan() {
  for (;;) {
    switch (mode_) {
      case Mode::Handshake:
        if (!scan_handshake()) return;
        continue;
      case Mode::Passthrough:
        // Everything received is handed on unchecked.
        ready_ = size_;
        return;
      case Mode::Failed:
        return;
      case Mode::Frames:
        break;
    }
    if (payload_left_ > 0) {
      // A payload may arrive over several reads, so only the part already received is passed.
      const std::uint64_t n = std::min<std::uint64_t>(payload_left_, size_ - ready_);
      if (frame_is_data_ && text_message_) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(buf_.data() + ready_);
        const std::size_t good = utf8_.feed(bytes, n);
        const bool last = n == payload_left_ && frame_fin_;
        if (good < n || (last && !utf8_.complete())) {
          // The valid prefix is still handed on; when every byte was valid but the message ends
          // mid-sequence, all but the last byte are.
          ready_ += good < n ? good : n - 1;
          return fail("UTF-8 encoding error");
        }
      }
      ready_ += n;
      payload_left_ -= n;
      if (payload_left_ > 0) return;
      continue;
    }
    const std::size_t avail = size_ - ready_;
    // The two fixed header bytes are needed before anything else can be read.
    if (avail < 2) return;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + ready_);
    const bool fin = p[0] & 0x80;
    const unsigned rsv = p[0] & 0x70;
    const unsigned opcode = p[0] & 0x0f;
    const bool masked = p[1] & 0x80;
    const unsigned len7 = p[1] & 0x7f;
    const bool control = opcode & 0x08;
    if (rsv != 0) return fail("WebSocket protocol error: Reserved bits are non-zero");
    if (masked) return fail("WebSocket protocol error: Received a masked frame from server");
    if (control) {
      // Control opcodes are 8 to 15, and only 8, 9 and 10 are known; data opcodes above 2 are
      // refused below.
      if (opcode > 10) return fail(fmt::format("WebSocket protocol error: Unknown control frame type: {}", opcode));
      if (!fin) return fail("WebSocket protocol error: Fragmented control frame");
      if (len7 > 125)
        return fail("WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)");
    } else if (opcode > 2) {
      return fail(fmt::format("WebSocket protocol error: Unknown data frame type: {}", opcode));
    }
    // 126 means a 16-bit and 127 a 64-bit big-endian length; for example, 126 followed by 0x01
    // 0x00 gives 256.
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t header = 2 + ext;
    // Until the whole header arrives, ready_ stays put and the header is parsed again on the next
    // commit.
    if (avail < header) return;
    std::uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | p[2 + i];
    }
    if (!control) {
      if (opcode == 0 && !in_message_)
        return fail("WebSocket protocol error: Continue frame but nothing to continue");
      if (opcode != 0 && in_message_) return fail("WebSocket protocol error: Expected a continuation frame");
      const std::uint64_t before = opcode == 0 ? message_size_ : 0;
      // When len alone is over the limit it is reported as is, which also keeps before + len from
      // overflowing; with max 1000, before 900 and len 200 the text is "1100 > 1000".
      const std::uint64_t total = len > max_message_ ? len : before + len;
      if (total > max_message_)
        return fail(fmt::format("Space limit exceeded: Message too long: {} > {}", total, max_message_));
      if (opcode != 0) {
        text_message_ = opcode == 1;
        // A new message resets the validator; continuations keep it, so a sequence split across
        // fragments is accepted.
        utf8_ = {};
      }
      // An empty final frame never reaches the payload step, so an unfinished sequence is caught
      // here.
      if (fin && len == 0 && text_message_ && !utf8_.complete()) return fail("UTF-8 encoding error");
      in_message_ = !fin;
      message_size_ = fin ? 0 : total;
      frame_fin_ = fin;
      // A length in a longer form than needed is written in the short one.
      const std::size_t minimal = len < 126 ? 0 : len < 65536 ? 2 : 8;
      if (minimal < ext) {
        std::string short_header(1, static_cast<char>(p[0]));
        if (minimal == 0) {
          short_header.push_back(static_cast<char>(len));
        } else {
          short_header.push_back(static_cast<char>(126));
          short_header.push_back(static_cast<char>(len >> 8));
          short_header.push_back(static_cast<char>(len & 0xff));
        }
        buf_.replace(ready_, header, short_header);
        size_ = size_ - header + short_header.size();
        ready_ += short_header.size();
        frame_is_data_ = true;
        payload_left_ = len;
        continue;
      }
    } else if (opcode == 8) {
      // One byte cannot hold a status code.
      if (len == 1) return fail("WebSocket protocol error: Invalid close sequence");
      // A close header is always 2 bytes, since its length is at most 125, so p[2] and p[3] are
      // the code.
      if (avail < header + len) return;  // a close frame is checked whole
      if (len > 2) {
        const std::string_view reason(buf_.data() + ready_ + header + 2, len - 2);
        if (!text::is_valid_utf8(reason)) return fail("UTF-8 encoding error");
      }
      // An answer to our own close is passed unchanged.
      if (len >= 2 && !close_sent_) {
        const std::uint16_t code = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
        if (!close_code_allowed(code)) {
          // 0x88 is a final close frame; its payload is code 1002 followed by the reason, 20 bytes
          // in all.
          std::string frame = "\x88";
          frame.push_back(static_cast<char>(2 + kProtocolViolation.size()));
          frame += "\x03\xea";
          frame += kProtocolViolation;
          buf_.replace(ready_, header + len, frame);
          size_ = size_ - (header + len) + frame.size();
          // len becomes the new payload length, so ready_ moves past the replacement frame.
          len = frame.size() - header;
          close_rewritten_ = true;
        }
      }
      close_received_ = true;
      ready_ += header + len;
      // The client reads nothing after a close frame.
      mode_ = Mode::Passthrough;
      continue;
    }
    // Other frames pass their header now and their payload through the payload step above.
    ready_ += header;
    frame_is_data_ = !control;
    payload_left_ = len;
  }
}

}  // namespace korvelan::websocket
