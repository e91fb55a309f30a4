#pragma once
// What the HTTP benchmarks share: a small HTTP/1.1 keep-alive server on 127.0.0.1 in a thread of
// this process, and the anchor they are measured against, a plain libcurl easy-handle loop (one
// reused handle, curl_easy_perform).
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/loopback_listener.hpp"

namespace korvelan_bench {

using Clock = std::chrono::steady_clock;
inline constexpr std::size_t kBigBody = 100'000'000;

// One connection at a time per thread; "/big" answers kBigBody bytes, anything else 64 bytes.
class Server {
 public:
  Server() {
    const auto listener = korvelan::listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // Connections a client keeps in its pool stay open: end them so their threads return.
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : conns_) t.join();
  }
  std::string url(const char* path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(c);
      conns_.emplace_back([c] { serve(c); });
    }
  }
  static bool send_all(int c, const char* p, std::size_t n) {
    while (n > 0) {
      const auto w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  static void serve(int c) {
    std::string in;
    std::vector<char> block(1 << 20, 'b');
    char buf[8192];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      const bool big = in.compare(0, 8, "GET /big") == 0;
      in.erase(0, end + 4);
      const std::size_t size = big ? kBigBody : 64;
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: text/plain\r\n\r\n", size);
      if (!big) head.append(size, 's');  // head and a small body in one segment
      if (!send_all(c, head.data(), head.size())) break;
      std::size_t left = big ? size : 0;
      while (left > 0) {
        const std::size_t n = std::min(left, block.size());
        if (!send_all(c, block.data(), n)) break;
        left -= n;
      }
    }
    ::close(c);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
};

inline std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* userp) {
  *static_cast<std::size_t*>(userp) += size * n;
  return size * n;
}

inline double plain_loop(const std::string& url, int count, std::size_t* bytes) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, bytes);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip,deflate,br");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (curl_easy_perform(e) != CURLE_OK) fmt::print(stderr, "plain request failed\n");
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(e);
  return s;
}

}  // namespace korvelan_bench
