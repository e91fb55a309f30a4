#pragma once
// A raw TCP peer on 127.0.0.1 for tests that need a server to misbehave in exact ways (answer
// slowly, never, with hand-made bytes): each accepted connection runs a script on a thread. On it,
// RawHttpPeer answers every HTTP request head with the bytes a test gives and keeps the heads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/loopback_listener.hpp"

namespace korvelan::test_support {

// One accepted connection.
class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the sending half: the client reads to the end of what was sent.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Writes all of `bytes`; false once the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads exactly n bytes (false on end of stream or after `limit`).
  bool read_exact(std::string& out, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < n)
      if (!fill(until)) return false;
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  // A request head, up to and with its empty line ("" when the stream ends first).
  std::string read_request(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return {};
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }
  static std::string header_value(const std::string& request, const std::string& name) {
    const auto at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
  }
  // True when the client ends the TCP stream within the limit (bytes before it are dropped).
  bool wait_eof(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string c;
    while (read_exact(c, 1, limit)) {
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    char tmp;
    return ::recv(fd_, &tmp, 1, MSG_DONTWAIT) == 0;
  }

 private:
  // One read into the buffer; false on end of stream, an error or the time limit.
  bool fill(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  std::string buf_;
};

// Accept every connection until the peer ends.
inline constexpr std::size_t kEveryConnection = static_cast<std::size_t>(-1);

// Listens on 127.0.0.1 at a free port; each of the first `connections` accepted connections runs
// `script` on a thread of its own. The destructor stops listening and joins the scripts.
template <class Conn = RawConn>
class RawPeer {
 public:
  explicit RawPeer(std::function<void(Conn&)> script, std::size_t connections = 1) : script_(std::move(script)) {
    const auto listener = listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this, connections] {
      const int idle_ms = connections == kEveryConnection ? -1 : 20000;
      for (std::size_t i = 0; i < connections; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, idle_ms) <= 0 || stopping_) return;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_ = true;
        std::lock_guard lock(mutex_);
        conns_.emplace_back([this, c] {
          Conn conn(c);
          script_(conn);
        });
      }
    });
  }
  ~RawPeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    join();
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  std::uint16_t port() const { return port_; }
  // Waits for the accepting thread and every script.
  void join() {
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mutex_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  bool accepted() const { return accepted_; }

 private:
  std::function<void(Conn&)> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> accepted_{false}, stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> conns_;
};

// An HTTP/1.1 server that answers every connection's request head with the bytes `answer` gives
// (whatever they are), then ends the connection, and keeps the heads it read (each up to its
// blank line), so a test sees what reached the wire.
class RawHttpPeer {
 public:
  explicit RawHttpPeer(std::function<std::string(const std::string& head)> answer)
      : answer_(std::move(answer)), peer_([this](RawConn& c) { serve(c); }, kEveryConnection) {}

  std::uint16_t port() const { return peer_.port(); }
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve(RawConn& c) {
    std::string head = c.read_request(std::chrono::seconds(5));  // "" when the stream ends first
    if (head.size() >= 4) head.resize(head.size() - 4);
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    c.send(answer_(head));
    c.shutdown_write();
    // Let the client read to the end before the socket goes.
    c.wait_eof(std::chrono::seconds(2));
  }

  std::function<std::string(const std::string&)> answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  RawPeer<> peer_;  // last: its scripts end before the members they use
};

// An answer of status 200 with the given header lines (each without its CRLF) and body.
inline std::string http_answer(const std::vector<std::string>& header_lines, const std::string& body = "ok") {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const auto& l : header_lines) out += l + "\r\n";
  return out + "\r\n" + body;
}

}  // namespace korvelan::test_support
