#pragma once
// A TCP listener on 127.0.0.1 at a port the system picks: the one set-up of the in-process peers
// that the tests and the benchmarks serve from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace korvelan {

struct LoopbackListener {
  int fd = -1;  // -1 when a step failed
  std::uint16_t port = 0;
};

// A listening socket (close-on-exec, so children of the process do not hold it) and its port.
inline LoopbackListener listen_on_loopback(int backlog = 64) {
  LoopbackListener out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.port = ntohs(a.sin_port);
  return out;
}

}  // namespace korvelan
