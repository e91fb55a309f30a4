/*
 * Runs the loopback end of an authorization-code redirect. A bind function opens a listening
 * socket and wraps it, with its redirect URI, in a RedirectListener, which await_oauth_redirect
 * then takes by value. The wait polls the listener and up to kMaxConnections accepted sockets
 * together, each with its own overall bound and read bound. It hands the first complete request
 * line to answer_request, which pulls code and state from the target's query, replies with a
 * plain-text page and compares the state. Sockets are closed on each return path through
 * RedirectListener, CloseAll or Fd.
 */
#include "oauth2/flow.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/encoding.hpp"

namespace korvelan::oauth2 {

namespace {

// Listen backlog passed to listen(); accepted connections that are still being read are capped
// separately by kMaxConnections.
constexpr int kBacklog = 128;
// Bytes taken per recv; a longer request line arrives over several reads of one connection.
constexpr std::size_t kChunk = 512;
// The size check runs after each append, so a buffer without CRLF may reach exactly 8192 bytes and
// still be read further; the next chunk past that ends the whole wait.
constexpr std::size_t kMaxWithoutLineEnd = 8192;

// Copied into a std::string at once because a later strerror call may reuse its buffer.
std::string os_error(int err) { return std::strerror(err); }

// A listening socket on `addr`, or errno (a code, not a text: the caller keeps the last one over
// several addresses and words it once).
std::expected<int, int> listen_on(const sockaddr* addr, socklen_t len) {
  // SOCK_CLOEXEC keeps the descriptor from passing to programs started by exec.
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, addr, len) != 0 || ::listen(fd, kBacklog) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

bool is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  return false;
}

// "1".."65535" with one optional "+" first.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is tested after each digit, so value never exceeds 65535 * 10 + 9 and cannot
    // overflow; leading zeros pass, e.g. "08080" gives 8080.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  // Port 0 would let bind pick an ephemeral port, so "0" and "+0" are refused.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "+" is a space, "%" and two hex digits that byte, any other "%" stays; then UTF-8 (lossy).
std::string decode_query_value(std::string_view v) {
  // Plus signs become spaces before percent-decoding, so an encoded "%2B" still decodes to a
  // literal "+".
  std::string spaced(v);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return text::to_utf8_lossy(text::percent_decode(spaced));
}

// The words of a line split at Unicode white space.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  // Decoding to code points first lets multi-byte white space such as U+3000 separate words; each
  // kept code point is encoded back into the current word.
  for (char32_t c : url::decode_utf8(line)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      text::append_utf8(current, c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Retries on EINTR; any other error or a zero-byte send stops without reporting. MSG_NOSIGNAL
// keeps a peer that has closed from raising SIGPIPE.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closes its descriptor on scope exit; it guards the one connection taken out of the pending list
// before it is answered.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using Clock = std::chrono::steady_clock;

// The most connections read at one time; more wait in the listen queue.
constexpr std::size_t kMaxConnections = 32;

// One accepted connection while its request line arrives.
struct Pending {
  int fd;
  Clock::time_point deadline;   // its overall bound (and never past the wait's own)
  Clock::time_point read_by;    // the bound of the read it waits on
  // Bytes received so far, searched for CRLF after each read.
  std::string data;
};

// The request line has come (or the connection ended): the code, or why there is none.
Result<std::string> answer_request(int conn, const std::string& data, const std::string& expected_state) {
  // The bytes are made valid UTF-8 lossily, then only the first line (cut at '\n', with a trailing
  // '\r' dropped) is parsed; a connection that closed early is parsed from whatever arrived.
  const std::string decoded = text::to_utf8_lossy(data);
  std::string_view line(decoded);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = split_words(line);
  std::optional<std::string> code, state;
  // words[1] is the target in "GET /callback?code=..&state=.. HTTP/1.1"; with fewer than two words
  // no parameter is found.
  if (words.size() >= 2) {
    const std::string& target = words[1];
    const auto q = target.find('?');
    std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    // Splits the query at each '&' and each piece at its first '='; pieces without '=' are skipped
    // and a repeated name keeps its last value, e.g. "code=a&state=x&code=c" gives code "c" and
    // state "x".
    while (true) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view name = piece.substr(0, eq);
        if (name == "code") code = decode_query_value(piece.substr(eq + 1));
        else if (name == "state") state = decode_query_value(piece.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // No reply is written on this path, so the browser sees the connection close without a page.
  if (!code || !state) return fail("redirect missing code/state");

  const bool match = *state == expected_state;
  const std::string_view body = match ? kCompletePage : kMismatchPage;
  // The page goes out before a mismatch is reported, so the browser shows the rejection;
  // Content-Length counts the body's bytes.
  send_all(conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             body.size(), body));
  if (!match) return fail("OAuth2 state mismatch (possible CSRF)");
  return std::move(*code);
}

}  // namespace

// The source is left holding -1, so its destructor closes nothing.
RedirectListener::RedirectListener(RedirectListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), redirect_uri_(std::move(o.redirect_uri_)) {}

RedirectListener& RedirectListener::operator=(RedirectListener&& o) noexcept {
  // The self-check keeps close() from shutting the descriptor it would then take back.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    redirect_uri_ = std::move(o.redirect_uri_);
  }
  return *this;
}

RedirectListener::~RedirectListener() { close(); }

void RedirectListener::close() {
  // fd_ becomes -1 before the close, so a second close() or the destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<RedirectListener> bind_redirect_listener() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  auto fd = listen_on(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (!fd) return fail(os_error(fd.error()));
  // Owning the descriptor at once means the early return after a failed getsockname closes it.
  RedirectListener unnamed(*fd, "");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(os_error(errno));
  // release() hands the descriptor to the returned listener so `unnamed` no longer closes it.
  return RedirectListener(unnamed.release(), fmt::format("http://127.0.0.1:{}/callback", ntohs(bound.sin_port)));
}

Result<RedirectListener> bind_configured_redirect(std::string_view redirect_uri) {
  const std::string rule(kRedirectRuleText);
  constexpr std::string_view kScheme = "http://";
  if (!redirect_uri.starts_with(kScheme)) return fail(rule);
  std::string_view authority = redirect_uri.substr(kScheme.size());
  authority = authority.substr(0, authority.find('/'));
  // The last ':' splits off the port; a host with colons of its own, such as an IPv6 literal, then
  // fails the host test.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return fail(rule);
  const std::string host(authority.substr(0, colon));
  // The comparison is exact, so "LOCALHOST" is refused.
  if (host != "127.0.0.1" && host != "localhost") return fail(rule);
  const auto port = parse_port(authority.substr(colon + 1));
  if (!port) return fail(rule);
  const std::string where = fmt::format("{}:{}", host, *port);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // The parsed number is written back out, so "+080" resolves as service "80".
  const std::string service = std::to_string(*port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return fail(fmt::format("Could not bind {}: {}", where, ::gai_strerror(rc)));
  int last_error = EADDRNOTAVAIL;
  bool any_loopback = false;
  std::optional<int> fd;
  // Addresses are tried in resolver order and the loop stops at the first one bound, so
  // "localhost" may end up on ::1 or on 127.0.0.1.
  for (addrinfo* a = found; a != nullptr && !fd; a = a->ai_next) {
    // The listener must never be reachable from another machine, whatever the resolver says.
    if (!is_loopback(a->ai_addr)) continue;
    any_loopback = true;
    auto r = listen_on(a->ai_addr, a->ai_addrlen);
    if (r) fd = *r;
    else last_error = r.error();
  }
  ::freeaddrinfo(found);
  // Resolving only to non-loopback addresses is reported as the URI rule, not as a bind failure.
  if (!any_loopback) return fail(rule);
  if (!fd) return fail(fmt::format("Could not bind {}: {}", where, os_error(last_error)));
  return RedirectListener(*fd, std::string(redirect_uri));
}

// Connections are read side by side, so one that is slow never holds the others up. The first whose
// request line is complete decides the outcome; one whose own bound (or the bound of its current
// read) passes first ends the wait with the timed-out read's text.
Result<std::string> await_oauth_redirect(RedirectListener listener, std::string expected_state, RedirectWait wait) {
  // The listener is owned by this call, so the listening socket is closed however it returns.
  const int lfd = listener.fd();
  const int flags = ::fcntl(lfd, F_GETFL);
  // Non-blocking lets the accept loop drain the queue until EAGAIN instead of blocking on a client
  // that has left.
  if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error(errno));
  const auto deadline = Clock::now() + wait.accept_limit;
  std::vector<Pending> conns;
  // Closes each still-pending connection on any return; the one being answered is erased first and
  // closed by its Fd guard, so no descriptor is closed twice.
  struct CloseAll {
    std::vector<Pending>& conns;
    ~CloseAll() {
      for (auto& c : conns) ::close(c.fd);
    }
  } close_all{conns};

  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return fail("OAuth2 redirect timed out");
    // A connection past its bound ends the wait as a read that timed out always did.
    for (const auto& c : conns)
      if (now >= c.deadline || now >= c.read_by) return fail(os_error(EAGAIN));

    std::vector<pollfd> fds;
    // At the cap the listening socket is left out of poll, so further clients stay in the backlog.
    const bool accepting = conns.size() < kMaxConnections;
    if (accepting) fds.push_back({lfd, POLLIN, 0});
    // Poll sleeps until the nearest of the overall deadline and every connection's two bounds.
    auto next = deadline;
    for (const auto& c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min({next, c.deadline, c.read_by});
    }
    // Rounding up keeps poll from waking just before a bound and spinning, e.g. 1.2 ms becomes 2
    // ms; the 60 s clamp only makes the loop recheck sooner.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait_ms, 0, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    now = Clock::now();
    // fds[0] is the listener only while accepting, so entry k maps to conns[k - first_conn]; conns
    // stays unchanged during this loop until the return.
    const std::size_t first_conn = accepting ? 1 : 0;
    // Reading first, in the order the connections came, then taking new ones.
    for (std::size_t k = first_conn; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const std::size_t i = k - first_conn;
      Pending& c = conns[i];
      char buf[kChunk];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0) {
        // Spurious readiness or an interrupted read waits for the next poll.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return fail(os_error(errno));
      }
      if (n > 0) {
        c.data.append(buf, static_cast<std::size_t>(n));
        // Each chunk renews the read bound; the connection bound stays as set at accept.
        c.read_by = now + wait.read_limit;
        if (c.data.find("\r\n") == std::string::npos) {
          if (c.data.size() > kMaxWithoutLineEnd) return fail("redirect request too large");
          continue;
        }
      }
      // Reached with a CRLF in the buffer or with n == 0, a peer that closed; either way this
      // connection decides the outcome.
      Fd guard{c.fd};
      std::string data = std::move(c.data);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      return answer_request(guard.fd, data, expected_state);
    }
    // Accepting after reading means new connections are first polled on the next round.
    if (accepting && (fds[0].revents & POLLIN)) {
      for (;;) {
        const int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
          if (errno == EINTR) continue;
          // ECONNABORTED is a client that left while queued; the queue counts as drained for this
          // round.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) break;
          return fail(os_error(errno));
        }
        // The overall bound is the connection limit capped by the wait's deadline, e.g. 115 s into
        // a 120 s wait with a 10 s limit gives 5 s.
        conns.push_back({conn, std::min(deadline, now + wait.connection_limit), now + wait.read_limit, {}});
        if (conns.size() >= kMaxConnections) break;
      }
    }
  }
}

}  // namespace korvelan::oauth2
