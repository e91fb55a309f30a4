/*
 * Opens a client WebSocket connection over plain TCP or TLS, directly or through an HTTP CONNECT
 * proxy, and then runs it as a session that reports events through an emit callback.
 * open_ws_connection spawns open_coro on a strand, together with an OpenGuard that a timer or a
 * cancel signal can end. open_coro validates the request, connects, tunnels and runs TLS, then
 * handshake_and_start performs the HTTP upgrade, checks the answer and creates a Session. Each
 * Session runs a write loop that drains a mutex-protected queue fed by OutgoingSender handles, and
 * a read loop that emits message, close and error events. Library error codes are turned into
 * fixed message texts.
 */
#include "platform/websocket/connection.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <exception>

#include "platform/text/ascii.hpp"
#include "platform/text/base64.hpp"
#include "platform/websocket/guard_stream.hpp"
#include "platform/websocket/header_set.hpp"
#include "platform/websocket/uri.hpp"

namespace korvelan::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Strand = net::strand<net::any_io_executor>;
// Every awaited operation completes with its error code (and result) as a tuple instead of
// throwing, so each caller checks ec itself.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// ---- guard errors

namespace {
// Category of the errors that the guard stream layer raises when it refuses a frame; its message
// is fixed, and read_error_text shows guard.error() in its place.
class GuardCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "korvelan.websocket.guard"; }
  std::string message(int) const override { return "frame refused"; }
};
}  // namespace

const boost::system::error_category& guard_category() {
  // A function-local static gives one category object, and error_code compares categories by
  // identity, so the check in read_error_text depends on every call returning this same instance.
  static const GuardCategory category;
  return category;
}

// ---- cancel signal

void CancelSignal::fire() {
  // The waiters are swapped out under the lock and called after it is released, so a waiter may
  // call fired() or on_fire() without deadlocking; a second fire returns early, so each waiter
  // runs at most once.
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w();
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

// The fired_ check and the push happen under the same lock as in fire(), so a callback is never
// lost between the two; once fired, fn runs at once on the caller's thread, outside the lock.
void CancelSignal::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---- outgoing queue

namespace detail {
// State shared by every OutgoingSender and the session's writer: senders counts the live handles,
// and once receiver_gone is set every send fails; wake stays empty until Session::start installs
// it.
struct QueueState {
  std::mutex mutex;
  std::deque<WsOutgoing> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::function<void()> wake;  // tells the writer that something changed

  // Called with the mutex held, so wake must not take this mutex itself; the session's wake only
  // try_sends on a channel.
  void notify_locked() {
    if (wake) wake();
  }
};
}  // namespace detail

// Each handle with a state counts as one sender; a handle with a null state never counts and its
// send always returns false.
OutgoingSender::OutgoingSender(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}
// A copy registers as another sender through the delegating constructor.
OutgoingSender::OutgoingSender(const OutgoingSender& other) : OutgoingSender(other.state_) {}
// The temporary adds one to the count, and moving it in releases the handle this one held, so the
// count stays balanced.
OutgoingSender& OutgoingSender::operator=(const OutgoingSender& other) {
  if (this != &other) *this = OutgoingSender(other);
  return *this;
}
// A move hands the counted slot over without changing the count; the moved-from handle has a null
// state, so its destructor does nothing.
OutgoingSender& OutgoingSender::operator=(OutgoingSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
OutgoingSender::~OutgoingSender() { release(); }

// Dropping the last handle wakes the writer so that it runs another pass.
void OutgoingSender::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) state_->notify_locked();
  state_.reset();
}

// The item is dropped and false returned when the receiver is gone. queued runs under the queue
// mutex right after the push, so it is ordered with respect to other sends and to end_queue; it
// must not use this queue again.
bool OutgoingSender::send(WsOutgoing item, const std::function<void()>& queued) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  state_->items.push_back(std::move(item));
  if (queued) queued();
  state_->notify_locked();
  return true;
}

WsConnection::~WsConnection() {
  // Dropping the connection handle fires the cancel signal, which the session turns into a polite
  // close.
  if (cancel) cancel->fire();
}

std::string payload_base64(std::string_view bytes) { return text::base64_encode(bytes); }

namespace {

// ---- texts

std::string io_text(const error_code& ec) {
  // Operating-system errors also show their numeric code, as "IO error: <message> (os error N)";
  // other categories show the message alone.
  if (ec.category() == boost::system::system_category() || ec.category() == net::error::get_system_category())
    return fmt::format("IO error: {} (os error {})", ec.message(), ec.value());
  return "IO error: " + ec.message();
}

bool is_eof(const error_code& ec) {
  // Three ways of the peer stopping without a clean end: TCP end of file, a TLS stream cut without
  // close_notify, and the HTTP parser's end of stream.
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == http::error::end_of_stream;
}

// The text of a failed TLS handshake: OpenSSL's reason, with the verification result when the
// certificate was refused.
template <class Ssl>
std::string tls_text(const error_code& ec, Ssl& ssl) {
  std::string text = ec.message();
  // The verification result is appended only when it is not X509_V_OK, so a failure that is not
  // about the certificate shows OpenSSL's reason alone.
  const long verify = SSL_get_verify_result(ssl.native_handle());
  if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
  return "TLS error: " + text;
}

// Texts of the client's own refusals while reading.
std::string read_error_text(const error_code& ec, const FrameGuard& guard, std::uint64_t max_message) {
  // The guard category is tested first, so a frame the guard refused is reported with the guard's
  // own text rather than a generic one.
  if (ec.category() == guard_category()) return guard.error();
  if (is_eof(ec)) return "WebSocket protocol error: Connection reset without closing handshake";
  if (ec == ws::error::bad_frame_payload || ec == ws::error::bad_close_payload) return "UTF-8 encoding error";
  // The read buffer holds at most max_message + 1 bytes, so the overflow is reported as one byte
  // over the cap, e.g. a cap of 1000 gives "1001 > 1000".
  if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
    return fmt::format("Space limit exceeded: Message too long: {} > {}", max_message + 1, max_message);
  if (ec == ws::error::bad_masked_frame) return "WebSocket protocol error: Received a masked frame from server";
  if (ec == ws::error::bad_reserved_bits) return "WebSocket protocol error: Reserved bits are non-zero";
  if (ec == ws::error::bad_control_fragment) return "WebSocket protocol error: Fragmented control frame";
  if (ec == ws::error::bad_control_size)
    return "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)";
  if (ec == ws::error::bad_continuation) return "WebSocket protocol error: Continue frame but nothing to continue";
  if (ec == ws::error::bad_data_frame) return "WebSocket protocol error: Expected a continuation frame";
  if (ec == ws::error::bad_close_size) return "WebSocket protocol error: Invalid close sequence";
  if (ec == ws::error::bad_size) return "WebSocket protocol error: Invalid frame length";
  if (ec == ws::error::bad_opcode) return "WebSocket protocol error: Unknown frame type";
  if (ec.category() == net::error::get_ssl_category()) return "IO error: " + ec.message();
  return io_text(ec);
}

std::string handshake_error_text(const error_code& ec, const http::response<http::string_body>& res) {
  if (ec == ws::error::upgrade_declined) {
    // upgrade_declined means the server answered with a status other than 101; e.g. 404 gives
    // "HTTP error: 404 Not Found", and a code without a known reason phrase gives "<unknown status
    // code>".
    const unsigned code = res.result_int();
    const auto reason = http::obsolete_reason(static_cast<http::status>(code));
    const bool known = reason != "<unknown-status>";
    return fmt::format("HTTP error: {} {}", code, known ? std::string(reason) : std::string("<unknown status code>"));
  }
  if (ec == ws::error::no_upgrade_websocket || ec == ws::error::no_upgrade)
    return "WebSocket protocol error: No \"Upgrade: websocket\" header";
  if (ec == ws::error::no_connection_upgrade || ec == ws::error::no_connection)
    return "WebSocket protocol error: No \"Connection: upgrade\" header";
  if (ec == ws::error::no_sec_accept || ec == ws::error::bad_sec_accept)
    return "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header";
  if (ec == ws::error::bad_http_version) return "WebSocket protocol error: HTTP version must be 1.1 or higher";
  if (is_eof(ec) || ec == http::error::partial_message) return "WebSocket protocol error: Handshake not finished";
  // Any error from Beast's HTTP category (the one bad_version belongs to) means the response could
  // not be parsed.
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return "HTTP format error: " + ec.message();
  return io_text(ec);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checks of the 101 answer that the client makes leniently or not at all.
Result<void> check_answer(const http::response<http::string_body>& res, const std::string* protocol) {
  if (!text::ascii_iequal(res[http::field::upgrade], "websocket"))
    return fail("WebSocket protocol error: No \"Upgrade: websocket\" header");
  if (!text::ascii_iequal(res[http::field::connection], "Upgrade"))
    return fail("WebSocket protocol error: No \"Connection: upgrade\" header");
  const auto it = res.find(http::field::sec_websocket_protocol);
  if (protocol) {
    if (it == res.end()) return fail("WebSocket protocol error: SubProtocol error: Server sent no subprotocol");
    const std::string_view got = it->value();
    std::string_view offered = *protocol;
    bool found = false;
    while (!found) {
      // With no comma left, substr(0, npos) takes the whole remainder as the last token, and the
      // loop then stops.
      const std::size_t comma = offered.find(',');
      if (trim(offered.substr(0, comma)) == got) found = true;
      if (comma == std::string_view::npos) break;
      offered.remove_prefix(comma + 1);
    }
    if (!found) return fail("WebSocket protocol error: SubProtocol error: Server sent an invalid subprotocol");
  } else if (it != res.end()) {
    return fail("WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was requested");
  }
  return {};
}

// ---- the opening request

bool is_token_char(unsigned char c) {
  // Token characters of HTTP field names; the argument is an unsigned char, as isalnum requires.
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

bool valid_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Rejects control bytes other than tab, and DEL; bytes of 0x80 and above pass here and are
    // refused only after connecting, in open_coro.
    return (c >= 0x20 || c == '\t') && c != 0x7f;
  });
}

// How a name is written on the wire.
std::string wire_name(const std::string& name) {
  // The standard handshake headers get their usual capitalization; any other name is written
  // exactly as stored.
  if (name == "host") return "Host";
  if (name == "connection") return "Connection";
  if (name == "upgrade") return "Upgrade";
  if (name == "sec-websocket-version") return "Sec-WebSocket-Version";
  if (name == "sec-websocket-key") return "Sec-WebSocket-Key";
  if (name == "sec-websocket-protocol") return "Sec-WebSocket-Protocol";
  if (name == "origin") return "Origin";
  return name;
}

std::string utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// ---- TLS

Result<std::shared_ptr<net::ssl::context>> make_tls_context(const TlsOptions& tls) {
  // Requires TLS 1.2 or later, trusts the system's default CAs plus any extra PEM, and loads a
  // client identity when one is given; the context calls throw system_error, which becomes a "TLS
  // connector" failure.
  try {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    if (!tls.extra_ca_pem.empty()) ctx->add_certificate_authority(net::buffer(tls.extra_ca_pem));
    if (tls.identity) {
      if (!tls.identity->passphrase.empty()) {
        const std::string pass = tls.identity->passphrase;
        // The passphrase is captured by value, so the callback does not depend on the lifetime of
        // the options.
        ctx->set_password_callback([pass](std::size_t, net::ssl::context::password_purpose) { return pass; });
      }
      ctx->use_certificate_chain(net::buffer(tls.identity->cert_pem));
      ctx->use_private_key(net::buffer(tls.identity->key_pem), net::ssl::context::pem);
    }
    // With verify off, no peer certificate is checked at all.
    ctx->set_verify_mode(tls.verify ? net::ssl::verify_peer : net::ssl::verify_none);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return fail("TLS connector: " + e.code().message());
  }
}

// ---- name resolution (on the blocking pool)

struct Resolved {
  // Exactly one side is filled: endpoints on success, an error text otherwise.
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

// Blocking getaddrinfo with AF_UNSPEC, so both IPv4 and IPv6 addresses come back in the resolver's
// order. Each address is copied raw into an asio endpoint, and any entry larger than an endpoint
// can hold is skipped.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  Resolved out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    out.error = fmt::format("IO error: failed to lookup address information: {}", ::gai_strerror(rc));
    return out;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen <= ep.capacity()) {
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      out.endpoints.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  // Every entry was skipped, which is reported as a failure rather than as an empty list.
  if (out.endpoints.empty()) out.error = "IO error: could not resolve to any address";
  return out;
}

// Runs the resolver on the blocking pool; the caller resumes on its own executor.
net::awaitable<Resolved> resolve_on(net::any_io_executor blocking, std::string host, std::uint16_t port) {
  // The work guard keeps the handler's executor alive while the pool runs the lookup, and the
  // result is dispatched back onto that executor, so the awaiting coroutine resumes on its strand
  // and not on a pool thread. Host and port are copied because the lookup runs on another thread.
  auto init = [](auto handler, net::any_io_executor pool, std::string h, std::uint16_t p) {
    auto work = net::make_work_guard(net::get_associated_executor(handler));
    net::post(pool, [handler = std::move(handler), work = std::move(work), h = std::move(h), p]() mutable {
      Resolved r = resolve_blocking(h, p);
      auto ex = work.get_executor();
      net::dispatch(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
    });
  };
  return net::async_initiate<decltype(net::use_awaitable), void(Resolved)>(std::move(init), net::use_awaitable,
                                                                           std::move(blocking), std::move(host), port);
}

// The buffer a message is read into: a std::string that grows geometrically and is handed over
// whole at the end (a string buffer that is resized on every read would clear the new room each
// time, which is quadratic for large messages).
class MessageBuffer {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  // Shaped as a Beast dynamic buffer: prepare hands out room after the stored bytes, commit marks
  // it as filled, and data returns the filled part.
  explicit MessageBuffer(std::size_t max) : max_(max) {}
  std::size_t size() const { return size_; }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return text_.size(); }
  const_buffers_type data() const { return {text_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    // Throws once a request would take the buffer past max_size, which bounds each message.
    if (n > max_ - size_) throw std::length_error("message buffer overflow");
    // The room at least doubles, up to max; e.g. with nothing stored, prepare(4096) grows to 4096,
    // then prepare(100) grows to 8192 when max allows it.
    if (text_.size() < size_ + n) text_.resize(std::max(size_ + n, std::min(max_, text_.size() * 2)));
    return {text_.data() + size_, n};
  }
  // Never counts more than the room that prepare handed out.
  void commit(std::size_t n) { size_ += std::min(n, text_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    text_.erase(0, n);
    size_ -= n;
  }
  // Hands over exactly the stored bytes; the read loop builds a new buffer for each message, so
  // this one is not read again.
  std::string take() {
    text_.resize(size_);
    size_ = 0;
    return std::move(text_);
  }

 private:
  std::size_t max_;
  std::size_t size_ = 0;
  std::string text_;
};

// ---- the open connection

template <class Transport>
class Session : public std::enable_shared_from_this<Session<Transport>> {
 public:
  using Stream = ws::stream<GuardStream<Transport>>;

  // keep_ is declared first, so it is destroyed last and the TLS context outlives the stream that
  // uses it. The wake channel holds one signal, which is what lets wake-ups coalesce.
  Session(Strand strand, Stream&& stream, EmitFn emit, std::int64_t request_id, ConnectLimits limits,
          std::shared_ptr<void> keep)
      : keep_(std::move(keep)),
        strand_(std::move(strand)),
        ws_(std::move(stream)),
        emit_(std::move(emit)),
        request_id_(request_id),
        limits_(limits),
        wake_(strand_, 1),
        close_timer_(strand_),
        queue_(std::make_shared<detail::QueueState>()),
        cancel_(std::make_shared<CancelSignal>()) {}

  // Every callback holds only a weak pointer, so the queue, the cancel signal and the stream never
  // keep the session alive; the two coroutines capture self and keep it alive until both end. wake
  // is installed under the queue mutex because notify_locked reads it under that lock.
  std::shared_ptr<WsConnection> start() {
    auto self = this->shared_from_this();
    std::weak_ptr<Session> weak = self;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->wake = [weak] {
        if (auto s = weak.lock()) s->wake();
      };
    }
    // fire() may run on any thread, so the cancel is posted to the strand where all of the
    // session's state is touched.
    cancel_->on_fire([weak, strand = strand_] {
      net::post(strand, [weak] {
        if (auto s = weak.lock()) s->on_cancel();
      });
    });
    // When the guard stream sees a close frame, the wait for the end of the connection is bounded.
    ws_.next_layer().set_close_frame_callback([weak] {
      if (auto s = weak.lock()) s->arm_close_timer();
    });
    auto conn = std::make_shared<WsConnection>(OutgoingSender(queue_), cancel_);
    net::co_spawn(strand_, [self]() { return self->write_loop(); }, net::detached);
    net::co_spawn(strand_, [self]() { return self->read_loop(); }, net::detached);
    return conn;
  }

 private:
  // Wakes the writer; wake-ups before it looks coalesce. Callable from any thread.
  void wake() { wake_.try_send(error_code{}); }

  void on_cancel() {
    wake();
    // When the writer has already stopped, no close frame will follow, so only the timer bounds
    // the reader's wait.
    if (writer_done_) arm_close_timer();
  }

  // Bounds the wait for the peer once the connection is closing: the socket is shut without it.
  void arm_close_timer() {
    // One-shot, and pointless once the reader is done. On expiry the socket is closed, so the
    // pending read fails; read_loop cancels the timer when it ends, and the handler then returns
    // on its error code.
    if (close_armed_ || reader_done_) return;
    close_armed_ = true;
    close_timer_.expires_after(limits_.close_wait);
    close_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->reader_done_) return;
      error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

  void end_queue() {
    // After this every send returns false, and items still queued are discarded without being
    // written.
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->items.clear();
  }

  net::awaitable<void> polite_close(ws::close_reason reason) {
    if (!ws_.is_open()) co_return;
    // The guard is told a close is being sent, and the timer bounds the wait for the peer's reply;
    // the result of async_close is ignored because the reader reports how the connection ended.
    ws_.next_layer().guard().set_close_sent();
    arm_close_timer();
    co_await ws_.async_close(reason, kTuple);
  }

  // Takes one item per pass under the lock and writes it outside the lock. Items queued before a
  // cancel are still written, because the cancel is checked only when the queue is empty; a cancel
  // then sends a close with no code.
  net::awaitable<void> write_loop() {
    for (;;) {
      std::optional<WsOutgoing> item;
      bool closed_queue = false;
      {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->items.empty()) {
          item.emplace(std::move(queue_->items.front()));
          queue_->items.pop_front();
        }
        closed_queue = queue_->receiver_gone;
      }
      if (!item) {
        if (cancel_->fired()) {
          end_queue();
          auto closing = polite_close(ws::close_reason{});
          co_await std::move(closing);
          break;
        }
        // The queue was shut or the reader ended: stop without sending a close frame.
        if (closed_queue || reader_done_) break;
        co_await wake_.async_receive(kTuple);
        continue;
      }
      // Shuts the queue first, so later sends fail and items after the Close are dropped; the
      // reason text is cut to settings::kMaxCloseReasonBytes on a character boundary.
      if (item->kind == WsOutgoing::Kind::Close) {
        end_queue();
        ws::close_reason reason(item->code);
        reason.reason = utf8_prefix(item->reason, settings::kMaxCloseReasonBytes);
        auto closing = polite_close(reason);
        co_await std::move(closing);
        break;
      }
      // The text or binary opcode is chosen per message.
      ws_.text(item->kind == WsOutgoing::Kind::Text);
      auto [ec, n] = co_await ws_.async_write(net::buffer(item->data), kTuple);
      (void)n;
      // A failed write ends the writer; the reader reports how the connection ended.
      if (ec) break;
    }
    end_queue();
    writer_done_ = true;
    // A cancel that arrived while the writer was ending some other way still needs the wait
    // bounded.
    if (cancel_->fired()) arm_close_timer();
  }

  net::awaitable<void> read_loop() {
    auto& guard = ws_.next_layer().guard();
    for (;;) {
      // A new buffer for each message, sized one byte above the cap, so a message longer than the
      // cap is caught by the size check below.
      MessageBuffer buffer(static_cast<std::size_t>(limits_.max_message) + 1);
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      (void)n;
      std::string message = buffer.take();
      // After a cancel nothing more is emitted, not even the result of this read.
      if (cancel_->fired()) break;
      if (!ec) {
        if (message.size() > limits_.max_message) {
          finish(ws_error_event(request_id_, "incoming message exceeds size cap"));
          break;
        }
        if (ws_.got_text()) {
          emit_ws_event(emit_, ws_message_event(request_id_, "text", std::move(message)));
        } else {
          std::string encoded = payload_base64(message);
          // The raw bytes are freed before the event goes out, so only the base64 copy stays in
          // memory.
          message = std::string();
          emit_ws_event(emit_, ws_message_event(request_id_, "binary", std::move(encoded)));
        }
        continue;
      }
      // A close frame with an invalid code is reported as a close with 1002.
      if (ec == ws::error::bad_close_code) {
        finish(ws_close_event(request_id_, 1002, std::string("Protocol violation")));
      } else if (ec == ws::error::closed || (guard.close_received() && !guard.failed())) {
        const auto& cr = ws_.reason();
        if (cr.code == ws::close_code::none)
          finish(ws_close_event(request_id_, std::nullopt, std::nullopt));
        else
          finish(ws_close_event(request_id_, static_cast<std::uint16_t>(cr.code), std::string(cr.reason.data(), cr.reason.size())));
      } else {
        finish(ws_error_event(request_id_, read_error_text(ec, guard, limits_.max_message)));
      }
      break;
    }
    // finish may already have done these steps; repeating them is harmless. Waking the writer lets
    // it see reader_done_ and exit, and cancelling the timer stops it from closing the socket
    // later.
    reader_done_ = true;
    end_queue();
    wake();
    close_timer_.cancel();
  }

  // The last event of the loop: the queue is shut first, so a send after it fails.
  void finish(WsEvent event) {
    reader_done_ = true;
    end_queue();
    wake();
    emit_ws_event(emit_, std::move(event));
  }

  // Typed void so one Session type holds the TLS context or nothing for plain TCP.
  std::shared_ptr<void> keep_;  // the TLS context of the stream
  Strand strand_;
  Stream ws_;
  EmitFn emit_;
  std::int64_t request_id_;
  ConnectLimits limits_;
  net::experimental::concurrent_channel<void(error_code)> wake_;
  net::steady_timer close_timer_;
  std::shared_ptr<detail::QueueState> queue_;
  std::shared_ptr<CancelSignal> cancel_;
  // These three flags are touched only on the strand. close_armed_ makes the close timer one-shot.
  bool writer_done_ = false;
  bool reader_done_ = false;
  bool close_armed_ = false;
};

// ---- the connection start

// What ends an opening from outside: its time bound or its cancel signal. Everything here runs on
// the connection's strand. The opening names the socket it waits on; ending closes that socket,
// so the pending operation fails at once, and the start's result becomes the ending's text.
struct OpenGuard {
  // end records only the first reason and is ignored once the opening is past the handshake. watch
  // keeps a reference to the socket, so every await that watches is followed by unwatch before
  // that socket is moved or destroyed.
  enum class End { none, timed_out, cancelled };
  End why = End::none;
  bool opened = false;  // past the handshake: nothing ends the opening any more
  std::function<void()> close_current;

  void end(End w) {
    if (opened || why != End::none) return;
    why = w;
    if (close_current) close_current();
  }
  template <class Socket>
  void watch(Socket& s) {
    close_current = [&s] {
      error_code ignored;
      s.close(ignored);
    };
  }
  void unwatch() { close_current = nullptr; }
  bool ended() const { return why != End::none; }
};

// Filled by open_coro: port is the URL's own or 80/443 by scheme, and scheme_ok stays false for
// other schemes, which fail only after connecting when a port is given.
struct Prepared {
  WsUri uri;
  HeaderSet headers;
  bool has_protocol = false;
  std::string protocol;
  bool secure = false;
  std::uint16_t port = 0;
  bool scheme_ok = false;
};

template <class Stream>
void apply_settings(Stream& s, std::uint64_t max_message) {
  // Each message goes out as one frame; Beast's own timeouts and keep-alive pings are off, because
  // the open timer and the close timer bound the waits instead.
  s.auto_fragment(false);
  // Masked data goes out in pieces of this size: larger pieces mean fewer writes.
  s.write_buffer_bytes(128 * 1024);
  s.read_message_max(max_message);
  ws::stream_base::timeout t{};
  t.handshake_timeout = ws::stream_base::none();
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  s.set_option(t);
}

// Runs the opening handshake on a connected stream and starts the session.
template <class Transport>
net::awaitable<Result<std::shared_ptr<WsConnection>>> handshake_and_start(
    Strand strand, typename Session<Transport>::Stream stream, Prepared prep, const OpenRequest& req, EmitFn emit,
    std::shared_ptr<void> keep, std::shared_ptr<OpenGuard> guard) {
  apply_settings(stream, req.limits.max_message);
  // The decorator replaces Beast's header list with one in a fixed order: the standard handshake
  // headers first, then the caller's headers, which are set afterwards and so take the place of a
  // standard value of the same name.
  const HeaderSet headers = prep.headers;
  stream.set_option(ws::stream_base::decorator([headers](ws::request_type& r) {
    // Keep the client's fresh key unless the caller set one; write every header in our order.
    std::string key(r[http::field::sec_websocket_key]);
    std::string host(r[http::field::host]);
    for (auto it = r.begin(); it != r.end();) it = r.erase(it);
    HeaderSet all;
    all.set("Host", host);
    all.set("Connection", "Upgrade");
    all.set("Upgrade", "websocket");
    all.set("Sec-WebSocket-Version", "13");
    all.set("Sec-WebSocket-Key", key);
    for (const auto& [name, value] : headers.fields) all.set(name, value);
    for (const auto& [name, value] : all.fields) r.insert(wire_name(name), value);
  }));
  http::response<http::string_body> res;
  guard->watch(beast::get_lowest_layer(stream));
  // Ending the opening closes the socket under the handshake, so it fails at once.
  auto [ec] = co_await stream.async_handshake(res, prep.uri.host_header, prep.uri.target, kTuple);
  guard->unwatch();
  if (ec) co_return fail("WebSocket handshake failed: " + handshake_error_text(ec, res));
  // A handshake that succeeded just as the opening was ended still fails.
  if (guard->ended()) co_return fail(std::string("WebSocket handshake failed: ended"));
  // From here on neither the timer nor the cancel closes the socket.
  guard->opened = true;
  const std::string* protocol = prep.headers.get("sec-websocket-protocol");
  if (auto checked = check_answer(res, protocol); !checked) {
    // The socket is closed so that a refused answer does not leave the connection open.
    error_code ignored;  // the connection is dropped before the failure is returned
    beast::get_lowest_layer(stream).close(ignored);
    co_return fail("WebSocket handshake failed: " + checked.error());
  }
  auto session = std::make_shared<Session<Transport>>(strand, std::move(stream), emit, req.request_id, req.limits,
                                                      std::move(keep));
  // The open event goes out before start spawns the loops, so it precedes every message event.
  emit_ws_event(emit, ws_open_event(req.request_id));
  co_return session->start();
}

net::awaitable<Result<tcp::socket>> connect_tcp(Strand strand, net::any_io_executor blocking, std::string host,
                                                 std::uint16_t port, std::shared_ptr<OpenGuard> guard) {
  std::vector<tcp::endpoint> endpoints;
  std::string bare = host;
  error_code aec;
  // A literal IP address skips the resolver and is the only endpoint.
  const auto address = net::ip::make_address(bare, aec);
  if (!aec) {
    endpoints.emplace_back(address, port);
  } else {
    auto lookup = resolve_on(blocking, host, port);
    Resolved r = co_await std::move(lookup);
    if (!r.error.empty()) co_return fail(r.error);
    endpoints = std::move(r.endpoints);
  }
  error_code last;
  // Endpoints are tried in order and the first that connects wins; the opening's end is checked
  // around each attempt, and when all fail the last error is reported.
  for (const auto& ep : endpoints) {
    if (guard->ended()) co_return fail(std::string("ended"));
    tcp::socket socket(strand);
    guard->watch(socket);
    auto [ec] = co_await socket.async_connect(ep, kTuple);
    guard->unwatch();
    if (guard->ended()) co_return fail(std::string("ended"));
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return fail(io_text(last));
}

// Opens a tunnel through an HTTP proxy with CONNECT.
net::awaitable<Result<void>> proxy_connect(tcp::socket& socket, const ProxyTarget& proxy, const std::string& host,
                                           std::uint16_t port) {
  // A colon marks an IPv6 literal, which CONNECT needs in brackets, e.g. "::1" and 443 give
  // "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  const std::string target = fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  auto [wec, wn] = co_await net::async_write(socket, net::buffer(request), kTuple);
  (void)wn;
  if (wec) co_return fail(io_text(wec));
  std::string answer;
  // The proxy's answer is read up to the blank line, with at most 64 KiB buffered.
  auto [rec, rn] = co_await net::async_read_until(socket, net::dynamic_buffer(answer, 64 * 1024), "\r\n\r\n", kTuple);
  if (rec) co_return fail(is_eof(rec) ? std::string("IO error: the proxy closed the connection") : io_text(rec));
  // read_until may read past the blank line; bytes after it would belong to the tunnel and would
  // be lost, so they fail the opening.
  if (rn != answer.size()) co_return fail(std::string("IO error: the proxy sent data before the tunnel opened"));
  const std::string line = answer.substr(0, answer.find("\r\n"));
  // Accepts any 2xx status: in "HTTP/1.1 200 ..." index 9 is the first digit of the status, and 12
  // characters is the shortest status line.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[9] != '2')
    co_return fail("IO error: the proxy refused the tunnel: " + line);
  co_return Result<void>{};
}

net::awaitable<Result<std::shared_ptr<WsConnection>>> open_coro(Strand strand, OpenRequest req, EmitFn emit,
                                                                Executors ex, std::shared_ptr<OpenGuard> guard) {
  // Each step returns as soon as it fails, with the step named in the failure text.
  auto uri = parse_ws_uri(req.url);
  CO_TRY_CTX("invalid WebSocket URL", uri);
  Prepared prep;
  prep.uri = std::move(*uri);
  // A header that cannot be written as it is fails the connect: leaving it out would open the
  // connection without it (an Authorization header among them).
  for (const auto& [name, value] : req.headers) {
    if (!valid_name(name)) co_return fail(fmt::format("WebSocket handshake failed: invalid header name \"{}\"", name));
    if (!valid_value(value))
      co_return fail(fmt::format("WebSocket handshake failed: invalid header value for \"{}\"", name));
    prep.headers.set(name, value);
  }
  if (!req.subprotocols.empty()) {
    std::string joined;
    // Subprotocols are joined with ", ", e.g. "chat" and "superchat" give "chat, superchat".
    for (std::size_t i = 0; i < req.subprotocols.size(); ++i) joined += (i ? ", " : "") + req.subprotocols[i];
    if (!valid_value(joined))
      co_return fail(std::string("WebSocket handshake failed: invalid header value for \"Sec-WebSocket-Protocol\""));
    prep.headers.set("Sec-WebSocket-Protocol", joined);
  }
  std::shared_ptr<net::ssl::context> tls;
  // A context is built before connecting only when the TLS options differ from the defaults, so
  // errors in them show up first; otherwise one is built only for wss.
  if (!req.tls.verify || !req.tls.extra_ca_pem.empty() || req.tls.identity) {
    auto ctx = make_tls_context(req.tls);
    CO_TRY(ctx);
    tls = std::move(*ctx);
  }
  const std::string& scheme = prep.uri.scheme;
  prep.secure = scheme == "wss";
  prep.scheme_ok = scheme == "ws" || scheme == "wss";
  const std::string unsupported = "WebSocket handshake failed: URL error: URL scheme not supported";
  if (prep.uri.port) {
    prep.port = *prep.uri.port;
  } else if (prep.scheme_ok) {
    prep.port = prep.secure ? 443 : 80;
  } else {
    co_return fail(unsupported);
  }

  // With a proxy the TCP connection goes to the proxy, and the tunnel then targets the URL's host
  // and port.
  const std::string connect_host = req.proxy ? req.proxy->host : prep.uri.host;
  const std::uint16_t connect_port = req.proxy ? req.proxy->port : prep.port;
  auto connecting = connect_tcp(strand, ex.blocking, connect_host, connect_port, guard);
  auto connected = co_await std::move(connecting);
  CO_TRY_CTX("WebSocket handshake failed", connected);
  tcp::socket socket = std::move(*connected);
  if (req.proxy) {
    guard->watch(socket);
    auto tunneling = proxy_connect(socket, *req.proxy, prep.uri.host, prep.port);
    auto tunnel = co_await std::move(tunneling);
    guard->unwatch();
    CO_TRY_CTX("WebSocket handshake failed", tunnel);
  }
  if (guard->ended()) co_return fail(std::string("WebSocket handshake failed: ended"));
  // A non-WebSocket scheme with an explicit port fails only here, after connecting.
  if (!prep.scheme_ok) co_return fail(unsupported);
  // Header values with bytes of 0x80 and above passed valid_value and are refused here.
  for (const auto& [name, value] : prep.headers.fields)
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      co_return fail(std::string("WebSocket handshake failed: UTF-8 encoding error"));

  if (!prep.secure) {
    typename Session<tcp::socket>::Stream stream(req.limits.max_message, std::move(socket));
    auto next = handshake_and_start<tcp::socket>(strand, std::move(stream), std::move(prep), req, emit, nullptr, guard);
    co_return co_await std::move(next);
  }
  if (!tls) {
    auto ctx = make_tls_context(req.tls);
    CO_TRY(ctx);
    tls = std::move(*ctx);
  }
  using Tls = net::ssl::stream<tcp::socket>;
  typename Session<Tls>::Stream stream(req.limits.max_message, std::move(socket), *tls);
  Tls& ssl = stream.next_layer().next_layer();
  error_code aec;
  net::ip::make_address(prep.uri.host, aec);
  // SNI is sent only for host names, never for IP literals.
  if (aec) SSL_set_tlsext_host_name(ssl.native_handle(), prep.uri.host.c_str());
  // With verification on, the certificate must also match the URL's host.
  if (req.tls.verify) ssl.set_verify_callback(net::ssl::host_name_verification(prep.uri.host));
  guard->watch(beast::get_lowest_layer(stream));
  auto [hec] = co_await ssl.async_handshake(net::ssl::stream_base::client, kTuple);
  guard->unwatch();
  if (hec) co_return fail("WebSocket handshake failed: " + tls_text(hec, ssl));
  if (guard->ended()) co_return fail(std::string("WebSocket handshake failed: ended"));
  auto next = handshake_and_start<Tls>(strand, std::move(stream), std::move(prep), req, emit, tls, guard);
  co_return co_await std::move(next);
}

}  // namespace

void open_ws_connection(OpenRequest request, EmitFn emit, Executors executors, OpenDone done) {
  // All of the opening runs on this strand, and a session created by it uses the same strand.
  Strand strand = net::make_strand(executors.io);
  auto guard = std::make_shared<OpenGuard>();
  const auto limit = request.limits.open_timeout;
  auto timer = std::make_shared<net::steady_timer>(strand, limit);
  timer->async_wait([guard](error_code ec) {
    // The timer's handler runs only on expiry; a cancel of the timer leaves the guard alone.
    if (!ec) guard->end(OpenGuard::End::timed_out);
  });
  if (request.cancel)
    request.cancel->on_fire([guard, strand] { net::post(strand, [guard] { guard->end(OpenGuard::End::cancelled); }); });
  auto opening = open_coro(strand, std::move(request), std::move(emit), std::move(executors), guard);
  net::co_spawn(strand, std::move(opening),
                [done = std::move(done), guard, timer, limit](std::exception_ptr e, Result<std::shared_ptr<WsConnection>> r) {
                  timer->cancel();
                  guard->opened = true;
                  if (guard->why == OpenGuard::End::timed_out)
                    return done(fail(fmt::format("WebSocket handshake failed: timed out after {}ms", limit.count())));
                  if (guard->why == OpenGuard::End::cancelled) return done(fail(std::string("WebSocket connect cancelled")));
                  if (e) {
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      return done(fail(std::string("WebSocket handshake failed: ") + ex.what()));
                    }
                  }
                  done(std::move(r));
                });
}

}  // namespace korvelan::websocket
