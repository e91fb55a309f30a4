#pragma once
// Support of the WebSocket client tests: a thread pool for the client, an event recorder and a
// raw TCP peer that speaks hand-made bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/base64.hpp"
#include "platform/websocket/connection.hpp"
#include "support/raw_peer.hpp"

namespace korvelan::ws_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Every event the client emits, in order.
class EventLog {
 public:
  websocket::EmitFn emitter() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(name, "websocket-event");
      events_.push_back(payload);
      cv_.notify_all();
    };
  }
  // Waits until `n` events are there (true) or the time is up.
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  // Waits for an event of this kind; returns it.
  std::optional<Json> wait_kind(const std::string& kind, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e["kind"] == kind) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["kind"]);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

class Client {
 public:
  Client() : pool_(2) {}
  ~Client() { pool_.join(); }
  websocket::Executors executors() { return {pool_.get_executor(), pool_.get_executor()}; }

  Result<std::shared_ptr<websocket::WsConnection>> open(websocket::OpenRequest req, EventLog& log) {
    std::promise<Result<std::shared_ptr<websocket::WsConnection>>> p;
    auto f = p.get_future();
    websocket::open_ws_connection(std::move(req), log.emitter(), executors(),
                                  [&p](Result<std::shared_ptr<websocket::WsConnection>> r) { p.set_value(std::move(r)); });
    if (f.wait_for(20s) != std::future_status::ready) return fail("test: open timed out");
    return f.get();
  }
  Result<std::shared_ptr<websocket::WsConnection>> open(const std::string& url, EventLog& log) {
    websocket::OpenRequest req;
    req.url = url;
    req.request_id = 7;
    return open(std::move(req), log);
  }

 private:
  boost::asio::thread_pool pool_;
};

inline std::string accept_key(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return text::base64_encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// A server frame (never masked).
inline std::string frame(unsigned char first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}
inline std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  p.append(reason);
  return p;
}

// A frame the client sent, unmasked.
struct ClientFrame {
  unsigned opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
};

// One accepted TCP connection of the raw peer, with the WebSocket steps of a hand-made server.
class RawConn : public test_support::RawConn {
 public:
  using test_support::RawConn::RawConn;
  // Reads the request and answers 101 with the right accept value and `extra` header lines.
  std::string accept(const std::string& extra = {}) {
    std::string req = read_request();
    send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept_key(header_value(req, "Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n");
    return req;
  }
  std::optional<ClientFrame> read_frame(std::chrono::milliseconds limit = 10s) {
    std::string h;
    if (!read_exact(h, 2, limit)) return std::nullopt;
    ClientFrame f;
    f.fin = h[0] & 0x80;
    f.opcode = h[0] & 0x0f;
    f.masked = h[1] & 0x80;
    std::uint64_t len = h[1] & 0x7f;
    std::string ext;
    if (len == 126 && read_exact(ext, 2, limit))
      len = (std::uint64_t(std::uint8_t(ext[0])) << 8) | std::uint8_t(ext[1]);
    else if (len == 127 && read_exact(ext, 8, limit)) {
      len = 0;
      for (char c : ext) len = (len << 8) | std::uint8_t(c);
    }
    std::string mask;
    if (f.masked && !read_exact(mask, 4, limit)) return std::nullopt;
    if (!read_exact(f.payload, len, limit)) return std::nullopt;
    if (f.masked)
      for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
    return f;
  }
};

// Listens on 127.0.0.1 at a free port; the accepted connection runs `script` on a thread.
class RawPeer : public test_support::RawPeer<RawConn> {
 public:
  using test_support::RawPeer<RawConn>::RawPeer;
  std::string url(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(port()) + path; }
};

}  // namespace korvelan::ws_test
