#pragma once
// Checks the frames a server sends before the WebSocket client parses them.
//
// The guard sits on the byte stream below the client. It lets the HTTP answer of the opening
// handshake through, then reads every frame header as the bytes arrive and refuses, with the
// user-facing text, what the client would refuse without detail or would accept: reserved bits,
// masked server frames, unknown opcodes (with their number), fragmented or oversized control
// frames, a continuation with nothing to continue, a one-byte close payload, and a message over
// the size limit (with its size), text that is not UTF-8 (also across fragments), a data frame
// inside a fragmented message, a close reason that is not UTF-8. A length written in a longer form
// than needed is rewritten to the short form (the client would refuse it). A close frame that opens the closing handshake with a status
// code that may not appear on the wire is rewritten to 1002 "Protocol violation" before the
// client sees it, so the client reports and answers that code.
//
// Bytes before the first refused frame are handed on as usual; after a refusal nothing more is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace korvelan::websocket {

class FrameGuard {
 public:
  explicit FrameGuard(std::uint64_t max_message) : max_message_(max_message) {}

  // Room for `n` more bytes read from the transport; commit() says how many arrived.
  char* prepare(std::size_t n);
  void commit(std::size_t n);

  // Checked bytes waiting to be handed on.
  std::size_t ready() const { return ready_ - head_; }
  // Moves up to `max` checked bytes to `out`; returns how many.
  std::size_t take(char* out, std::size_t max);

  bool failed() const { return mode_ == Mode::Failed; }
  // The text of the refusal ("Reserved bits are non-zero", "Space limit exceeded: ...").
  const std::string& error() const { return error_; }

  // This side sent its close frame first: the peer's answer is passed on as it is.
  void set_close_sent() { close_sent_ = true; }
  // A close frame from the peer has passed the guard.
  bool close_received() const { return close_received_; }
  // The peer's close code was replaced by 1002 "Protocol violation".
  bool close_rewritten() const { return close_rewritten_; }

  // Codes a close frame may carry on the wire.
  static bool close_code_allowed(std::uint16_t code);

 private:
  enum class Mode { Handshake, Frames, Passthrough, Failed };
  void scan();
  bool scan_handshake();
  void fail(std::string text);

  std::uint64_t max_message_;
  std::string buf_;
  std::size_t head_ = 0;   // first byte not yet taken
  std::size_t ready_ = 0;  // end of the checked bytes
  std::size_t size_ = 0;   // end of the received bytes (buf_ may be larger)
  Mode mode_ = Mode::Handshake;
  // Handshake answer: the start of its status line and how much of "\r\n\r\n" has been seen.
  std::string status_line_;
  int crlf_seen_ = 0;
  // Frames: payload bytes of the current frame still to pass, and the current data message.
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_size_ = 0;
  bool in_message_ = false;
  bool text_message_ = false;  // the current data message is text
  bool frame_fin_ = false;     // the current data frame ends its message
  bool frame_is_data_ = false;
  // UTF-8 of the current text message.
  text::Utf8Validator utf8_;
  bool close_sent_ = false;
  bool close_received_ = false;
  bool close_rewritten_ = false;
  std::string error_;
};

}  // namespace korvelan::websocket
