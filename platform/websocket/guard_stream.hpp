/*
 * Reads go through start_read, which hands out bytes the guard has already released and otherwise
 * calls read_more. read_more reads a chunk from the layer below into room the guard provides,
 * commits it, and copies out whatever the guard now releases. An error from the layer below that
 * arrives together with deliverable bytes is kept in pending_ and reported by a later read, after
 * those bytes. Writes, teardown and the executor all come straight from the layer below. Both read
 * paths capture `this`, so the stream must outlive every read it starts.
 */
#pragma once
// A stream layer that passes the bytes a server sends through a FrameGuard (frame_guard.hpp)
// before the WebSocket client reads them. Writes go straight to the layer below. A refusal of the
// guard reaches the reader as guard_error() once the bytes before it have been read.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "platform/websocket/frame_guard.hpp"

namespace korvelan::websocket {

// The error a read reports when the guard refused a frame; the text is FrameGuard::error().
const boost::system::error_category& guard_category();
// Value 1 in guard_category. Reads report it only when they deliver no bytes into non-empty
// buffers and the guard has failed.
inline boost::system::error_code guard_error() { return {1, guard_category()}; }

template <class Next>
class GuardStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // Every argument after max_message constructs the layer below. The guard lives behind a
  // unique_ptr, so a reference from guard() keeps its address if the stream object is moved.
  template <class... A>
  explicit GuardStream(std::uint64_t max_message, A&&... args)
      : next_(std::forward<A>(args)...), guard_(std::make_unique<FrameGuard>(max_message)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  FrameGuard& guard() noexcept { return *guard_; }
  // Called once, when the peer's close frame has passed the guard.
  void set_close_frame_callback(std::function<void()> fn) { on_close_ = std::move(fn); }

  // start_read receives the completion handler. It never calls the handler inline: the immediate
  // case is posted, and the other case completes from the lower layer's read.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) { start_read(b, std::move(handler)); }, token, buffers);
  }

  // Writes bypass the guard entirely, so outgoing frames are never inspected here.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Each read from the layer below asks for at most this many bytes (64 KiB), whatever the size of
  // the caller's buffers.
  static constexpr std::size_t kReadChunk = 64 * 1024;

  // Copies released bytes from the guard into the caller's buffers in order and returns the count.
  // It stops at the first buffer it reaches once the guard has nothing ready, so 0 means nothing
  // was ready or the buffers were empty.
  template <class MutableBuffers>
  std::size_t deliver(const MutableBuffers& buffers) {
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      if (guard_->ready() == 0) break;
      total += guard_->take(static_cast<char*>(b.data()), b.size());
    }
    return total;
  }

  // Completes at once, without touching the layer below, when the buffers are empty, the guard
  // already holds released bytes, the guard has failed, or pending_ holds an error. For example,
  // 10 ready bytes and a 4-byte buffer give (success, 4), and the next read gets the other 6. Only
  // a read that delivers nothing into non-empty buffers reports an error, and guard_error() takes
  // precedence over pending_. An empty read succeeds with 0.
  template <class MutableBuffers, class Handler>
  void start_read(const MutableBuffers& buffers, Handler handler) {
    if (boost::asio::buffer_size(buffers) == 0 || guard_->ready() > 0 || guard_->failed() || pending_) {
      std::size_t n = deliver(buffers);
      boost::system::error_code ec;
      if (n == 0 && boost::asio::buffer_size(buffers) > 0) ec = guard_->failed() ? guard_error() : pending_;
      // The handler runs on its associated executor, or on the stream's executor when it has none,
      // through post, so it is not called from inside async_read_some.
      auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
      boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
      return;
    }
    read_more(buffers, std::move(handler));
  }

  // Reads one chunk into room the guard prepares, then commits the n bytes received, which may be
  // 0 when the read failed.
  template <class MutableBuffers, class Handler>
  void read_more(const MutableBuffers& buffers, Handler handler) {
    char* room = guard_->prepare(kReadChunk);
    next_.async_read_some(boost::asio::buffer(room, kReadChunk),
                          [this, buffers, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                            guard_->commit(n);
                            // Runs the close callback at most once: exchange empties on_close_
                            // before the call, so later commits find it null.
                            if (on_close_ && guard_->close_received()) std::exchange(on_close_, nullptr)();
                            const std::size_t got = deliver(buffers);
                            // Bytes reach the reader first. An error from the same read waits in
                            // pending_, and start_read reports it on the first later read that
                            // finds nothing left to deliver.
                            if (got > 0) {
                              if (ec) pending_ = ec;
                              return std::move(h)(boost::system::error_code{}, got);
                            }
                            // Nothing was released. A guard refusal wins over a transport error
                            // from the same read.
                            if (guard_->failed()) return std::move(h)(guard_error(), std::size_t{0});
                            if (ec) return std::move(h)(ec, std::size_t{0});
                            read_more(buffers, std::move(h));  // a close frame is still incomplete
                          });
  }

  Next next_;
  std::unique_ptr<FrameGuard> guard_;
  // Once set, this routes every later read through start_read's immediate path, which serves the
  // remaining bytes and then this error.
  boost::system::error_code pending_;
  std::function<void()> on_close_;
};

// The closing handshake's teardown goes to the layer below.
template <class Next>
void teardown(boost::beast::role_type role, GuardStream<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  // The using-declaration lets the unqualified call find, by argument-dependent lookup, the next
  // layer's own teardown overload, or else Beast's overloads.
  teardown(role, s.next_layer(), ec);
}
// Same lookup as teardown, for the asynchronous closing handshake.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GuardStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace korvelan::websocket
