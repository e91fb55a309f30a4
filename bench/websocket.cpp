// Times our WebSocket client next to a plain Beast client loop, both against one local Beast echo
// server on 127.0.0.1: 100,000 small echo round trips (each one message out, its echo back as an
// event; the event handler queues the next message, so no thread outside the client's pool takes
// part, as in the plain loop), and one 100 MB upload of 64 KB binary messages (1,600 messages, then one round trip
// that confirms the server has them all). Target: at most 1.3 times the plain loop for each.
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/websocket/connection.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Not const because main replaces it with std::atoi of the first argument before any run starts.
int kRoundTrips = 100'000;  // a first argument overrides it (for profiling)
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kChunks = 1600;  // 100 MiB (104,857,600 bytes)
const std::string kSmall = "ping-0123456789ab";

// Echoes text messages; counts binary ones and answers the text "count" with their number.
class EchoServer {
 public:
  // Binding to port 0 lets the system pick a free port, which is read back into port_ for the
  // clients.
  EchoServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Only the accept thread appends to sessions_, and the destructor joins it before walking that
    // vector, so the two never use it at once.
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        beast::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        // Each accepted connection gets its own thread, so serving one client never holds up
        // further accepts.
        sessions_.emplace_back([sock = std::move(s)]() mutable { serve(std::move(sock)); });
      }
    });
  }
  ~EchoServer() {
    // stop_ is set before the poke connection, so the accept it wakes sees the flag and returns
    // instead of serving the poke.
    stop_ = true;
    {
      tcp::socket poke(io_);
      beast::error_code ec;
      poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
    // A session thread ends on its first read or write error, for example when its client closes
    // the connection.
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(tcp::socket sock) {
    ws::stream<tcp::socket> s(std::move(sock));
    beast::error_code ec;
    s.read_message_max(200 * 1024 * 1024);
    s.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    std::uint64_t count = 0;
    for (;;) {
      s.read(buf, ec);
      if (ec) return;
      // Binary messages are only counted, never echoed, so the upload costs the server no writes
      // until "count" asks for the total, which is then reset to 0.
      if (!s.got_text()) {
        ++count;
      } else if (beast::buffers_to_string(buf.data()) == "count") {
        s.text(true);
        s.write(net::buffer(std::to_string(count)), ec);
        count = 0;
      } else {
        s.text(true);
        s.write(buf.data(), ec);
      }
      if (ec) return;
      // read appends to the buffer, so it is emptied after each message; otherwise each echo would
      // also carry every earlier message.
      buf.consume(buf.size());
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

struct Timings {
  double echo = 0;
  double upload = 0;
};

// The baseline is one synchronous Beast stream on the calling thread, with each write followed
// directly by its read.
Timings run_beast(std::uint16_t port) {
  net::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws::stream<tcp::socket> s(std::move(sock));
  // With auto_fragment off, each 64 KiB write goes out as a single frame.
  s.auto_fragment(false);
  s.read_message_max(104'857'600);
  s.handshake("127.0.0.1", "/");
  beast::flat_buffer buf;
  Timings t;
  auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    s.text(true);
    s.write(net::buffer(kSmall));
    s.read(buf);
    buf.consume(buf.size());
  }
  t.echo = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string chunk(kChunk, 'b');
  start = Clock::now();
  s.binary(true);
  // The binary writes go out back to back. The server reads messages in order, so its answer to
  // "count" arrives only after all of them, and that answer ends the timing.
  for (int i = 0; i < kChunks; ++i) s.write(net::buffer(chunk));
  s.text(true);
  s.write(net::buffer(std::string("count")));
  s.read(buf);
  t.upload = std::chrono::duration<double>(Clock::now() - start).count();
  // The reply must be "1600", the number of binary messages the server counted since its last
  // reset.
  if (beast::buffers_to_string(buf.data()) != std::to_string(kChunks)) fmt::print(stderr, "beast: upload incomplete\n");
  s.close(ws::close_code::normal);
  return t;
}

// Our client: messages go through the outgoing queue; answers arrive as events.
Timings run_ours(std::uint16_t port) {
  // One pool thread runs both executors and every event callback, matching the plain loop's single
  // thread.
  net::thread_pool pool(1);
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t received = 0;
  std::string last;
  std::shared_ptr<korvelan::websocket::WsConnection> live;
  using korvelan::websocket::WsOutgoing;
  // Runs on the pool thread for each event, and only "message" events count. Under m it records
  // the data, queues the next echo until kRoundTrips answers have arrived, and from then on wakes
  // the waiter.
  korvelan::websocket::EmitFn emit = [&](std::string_view, const nlohmann::ordered_json& e) {
    if (e["kind"] != "message") return;
    std::lock_guard lock(m);
    ++received;
    last = e["data"].get<std::string>();
    // live is read under m, and it is set under m before the first send, so no answer can arrive
    // while it is still empty.
    if (received < static_cast<std::uint64_t>(kRoundTrips)) live->sender.send(WsOutgoing::text(kSmall));
    // The answer to "count" is message kRoundTrips + 1, which also passes this test and wakes the
    // upload wait.
    if (received >= static_cast<std::uint64_t>(kRoundTrips)) cv.notify_one();
  };
  korvelan::websocket::OpenRequest req;
  req.url = fmt::format("ws://127.0.0.1:{}/", port);
  // The open callback hands its result over through this promise; get blocks until the connection
  // opens or fails.
  std::promise<korvelan::Result<std::shared_ptr<korvelan::websocket::WsConnection>>> opened;
  korvelan::websocket::open_ws_connection(req, emit, {pool.get_executor(), pool.get_executor()},
                                          [&](auto r) { opened.set_value(std::move(r)); });
  auto conn = opened.get_future().get();
  Timings t;
  if (!conn) {
    fmt::print(stderr, "open failed: {}\n", conn.error());
    return t;
  }
  auto wait_for = [&](std::uint64_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return received >= n; });
  };
  {
    std::lock_guard lock(m);
    live = *conn;
  }
  auto start = Clock::now();
  (*conn)->sender.send(WsOutgoing::text(kSmall));
  wait_for(kRoundTrips);
  t.echo = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string chunk(kChunk, 'b');
  start = Clock::now();
  for (int i = 0; i < kChunks; ++i) (*conn)->sender.send(WsOutgoing::binary(chunk));
  (*conn)->sender.send(WsOutgoing::text("count"));
  // The "count" answer is the one message event after the echoes, so a total of kRoundTrips + 1
  // ends the upload, and last then holds the count.
  wait_for(kRoundTrips + 1);
  t.upload = std::chrono::duration<double>(Clock::now() - start).count();
  if (last != std::to_string(kChunks)) fmt::print(stderr, "ours: upload incomplete\n");
  // Both references to the connection are dropped before pool.join waits for the pool's remaining
  // work.
  live.reset();
  conn->reset();
  pool.join();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kRoundTrips = std::atoi(argv[1]);
  // One server serves every run, each on its own connection, and its destructor joins all session
  // threads when main returns.
  EchoServer server;
  // Warm-up, then the measured runs.
  run_beast(server.port());
  const Timings beast = run_beast(server.port());
  const Timings ours = run_ours(server.port());
  fmt::print("websocket echo round trips: {} x {} bytes\n", kRoundTrips, kSmall.size());
  fmt::print("  plain Beast loop: {:.3f} s ({:.1f} us each)\n", beast.echo, beast.echo * 1e6 / kRoundTrips);
  fmt::print("  our client:       {:.3f} s ({:.1f} us each)\n", ours.echo, ours.echo * 1e6 / kRoundTrips);
  // A ratio above 1 means our client took longer than the plain loop.
  fmt::print("  ratio: {:.2f} (target <= 1.3)\n", ours.echo / beast.echo);
  fmt::print("websocket upload: {} x {} KB binary messages\n", kChunks, kChunk / 1024);
  fmt::print("  plain Beast loop: {:.3f} s\n", beast.upload);
  fmt::print("  our client:       {:.3f} s\n", ours.upload);
  fmt::print("  ratio: {:.2f} (target <= 1.3)\n", ours.upload / beast.upload);
  return 0;
}
