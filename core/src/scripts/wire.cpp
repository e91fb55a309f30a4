/*
 * Carries messages between the engine and a worker process over a socket. Every frame is a 4-byte
 * tag, an 8-byte body length and the body, with all integers little-endian. Out builds a body in
 * memory and send writes the header and then the body. read_frame reads the 12-byte header, checks
 * the tag and the size cap, then reads the body, which In parses field by field. Each read_*
 * function rejects a body that is short or has bytes left over.
 */
#include "scripts/wire.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvelan::scripts::wire {
namespace {

constexpr std::uint32_t kReady = 0x4b525359;  // frame tags
constexpr std::uint32_t kJob = 0x4b524a42;
constexpr std::uint32_t kReply = 0x4b525250;
// A frame never exceeds this: the engine refuses larger inputs before sending.
constexpr std::uint64_t kMaxFrame = 1ull << 31;

class Out {
 public:
  void reserve(std::size_t n) { buf_.reserve(n); }
  void u8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    // Written byte by byte whatever the host's byte order, so 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void text(const std::string& s) {
    // A text is its u64 byte count followed by its bytes, with no terminator, so it may hold NUL
    // bytes.
    u64(s.size());
    buf_.append(s);
  }
  // Writes tag, length and body.
  bool send(int fd, std::uint32_t tag) {
    // The header is built apart from the body so the body is never copied to prepend it.
    Out head;
    head.u32(tag);
    head.u64(buf_.size());
    return write_all(fd, head.buf_) && write_all(fd, buf_);
  }

 private:
  static bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a closed peer into a failed send (EPIPE) instead of a SIGPIPE that
      // would end the process. A short send is resumed from where it stopped.
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string buf_;
};

// Reads exactly n bytes, waiting at most until the deadline.
bool read_exact(int fd, char* out, std::size_t n, const Deadline& deadline) {
  std::size_t done = 0;
  while (done < n) {
    // Without a deadline the read blocks until data arrives or the peer closes.
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now())
                      .count();
      if (left < 0) return false;
      pollfd p{fd, POLLIN, 0};
      // Adding 1 ms keeps a deadline less than a millisecond away from becoming a zero-timeout
      // poll. The cap keeps the timeout within an int. A poll timeout (0) or error fails the read.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of stream before n bytes arrive is a failure.
    if (got == 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

class In {
 public:
  explicit In(std::string_view body) : body_(body) {}
  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > body_.size()) return false;
    v = static_cast<std::uint8_t>(body_[pos_++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (pos_ + 4 > body_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(body_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (pos_ + 8 > body_.size()) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::uint8_t(body_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool text(std::string& s) {
    std::string_view v;
    if (!view(v)) return false;
    s.assign(v);
    return true;
  }
  bool view(std::string_view& s) {
    std::uint64_t n = 0;
    // The length is compared with the bytes remaining rather than by computing pos_ + n, which
    // could overflow for a huge n.
    if (!u64(n) || n > body_.size() - pos_) return false;
    s = body_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool done() const { return pos_ == body_.size(); }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
};

std::optional<std::string> read_frame(int fd, std::uint32_t tag, const Deadline& deadline) {
  char head[12];
  if (!read_exact(fd, head, sizeof head, deadline)) return std::nullopt;
  In h(std::string_view(head, sizeof head));
  std::uint32_t got_tag = 0;
  std::uint64_t len = 0;
  h.u32(got_tag);
  h.u64(len);
  // A wrong tag or a length above kMaxFrame is refused before the body buffer is allocated.
  if (got_tag != tag || len > kMaxFrame) return std::nullopt;
  std::string body(len, '\0');
  if (len > 0 && !read_exact(fd, body.data(), len, deadline)) return std::nullopt;
  return body;
}

}  // namespace

bool send_ready(int fd, const Ready& r) {
  Out o;
  o.u64(r.baseline_bytes);
  o.u64(r.data_limit);
  return o.send(fd, kReady);
}

bool send_job(int fd, const Job& j) {
  Out o;
  // A size estimate: 16 covers the budget (4), the source length prefix (8) and the global count
  // (4). Each global adds two 8-byte length prefixes.
  std::size_t size = 16 + j.source.size();
  for (const auto& [name, value] : j.globals) size += 16 + name.size() + value.size();
  o.reserve(size);
  o.u32(j.budget_ms);
  o.text(j.source);
  o.u32(static_cast<std::uint32_t>(j.globals.size()));
  for (const auto& [name, value] : j.globals) {
    o.text(name);
    o.text(value);
  }
  return o.send(fd, kJob);
}

bool send_reply(int fd, const Reply& r) {
  Out o;
  o.u8(static_cast<std::uint8_t>(r.outcome));
  o.text(r.text);
  o.u64(r.peak_bytes);
  o.u8(r.retire ? 1 : 0);
  return o.send(fd, kReply);
}

std::optional<Ready> read_ready(int fd, Deadline deadline) {
  auto body = read_frame(fd, kReady, deadline);
  if (!body) return std::nullopt;
  auto in = std::optional<In>(In(*body));
  Ready r;
  if (!in->u64(r.baseline_bytes) || !in->u64(r.data_limit) || !in->done()) return std::nullopt;
  return r;
}

std::optional<ReceivedJob> read_job(int fd) {
  // No deadline: a worker waits as long as it takes for its next job.
  auto body = read_frame(fd, kJob, std::nullopt);
  if (!body) return std::nullopt;
  ReceivedJob j;
  // The body goes on the heap so the source and globals views into it stay valid when the
  // ReceivedJob is moved. They stay valid only while body is held.
  j.body = std::make_unique<std::string>(std::move(*body));
  auto in = std::optional<In>(In(*j.body));
  std::uint32_t count = 0;
  if (!in->u32(j.budget_ms) || !in->view(j.source) || !in->u32(count)) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name, value;
    if (!in->view(name) || !in->view(value)) return std::nullopt;
    j.globals.emplace_back(name, value);
  }
  if (!in->done()) return std::nullopt;
  return j;
}

std::optional<Reply> read_reply(int fd, Deadline deadline) {
  auto body = read_frame(fd, kReply, deadline);
  if (!body) return std::nullopt;
  auto in = std::optional<In>(In(*body));
  Reply r;
  std::uint8_t outcome = 0, retire = 0;
  // Outcome bytes above memory_limit's value are refused before the cast below.
  if (!in->u8(outcome) || outcome > static_cast<std::uint8_t>(Outcome::memory_limit) || !in->text(r.text) || !in->u64(r.peak_bytes) ||
      !in->u8(retire) || !in->done())
    return std::nullopt;
  r.outcome = static_cast<Outcome>(outcome);
  r.retire = retire != 0;
  return r;
}

}  // namespace korvelan::scripts::wire
