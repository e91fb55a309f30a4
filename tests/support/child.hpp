#pragma once
// A child process for tests: started with an argument list (no shell), its stdin and stdout on
// pipes, ended (SIGTERM, then SIGKILL) and reaped when the object goes away. ChildLines also
// collects the child's stdout lines on a thread of its own, for tests that wait on them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvelan::test_support {

class Child {
 public:
  // `stderr_to_null`: the child's standard error goes nowhere (noisy servers).
  explicit Child(const std::vector<std::string>& argv, bool stderr_to_null = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (stderr_to_null) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's stdin (false when the pipe is closed).
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stdin_ < 0) return false;
      const auto n = ::write(stdin_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes the child's stdin: the end of its input.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
  }

  // Waits for the child to exit by itself; its exit status (as waitpid gives it), or none when it
  // still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Reads up to and without the next line feed of the child's stdout; none when nothing came
  // within `timeout` or the pipe closed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Only the bytes not yet searched are looked at, so a very long line costs linear time.
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True once the child's stdout has closed.
  bool at_eof() const { return eof_; }

  // Reads stdout until a whole line holding `needle` is there (true) or the time runs out.
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto whole = [&] {
      const auto at = buffer_.find(needle);
      return at != std::string::npos && buffer_.find('\n', at + needle.size()) != std::string::npos;
    };
    while (!whole()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return buffer_; }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (stdout_ >= 0) ::close(stdout_), stdout_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::size_t scanned_ = 0;
  int stdout_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// A child whose stdout lines are collected as they come, so that a test can wait for one while
// the child runs on.
class ChildLines {
 public:
  explicit ChildLines(const std::vector<std::string>& argv, bool stderr_to_null = false)
      : child_(argv, stderr_to_null) {
    reader_ = std::thread([this] {
      while (!stop_) {
        auto line = child_.read_line(std::chrono::milliseconds(50));
        if (!line) {
          if (child_.at_eof()) break;
          continue;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(*line));
        cv_.notify_all();
      }
    });
  }
  ~ChildLines() { stop(); }
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;

  bool started() const { return child_.started(); }
  bool write(std::string_view bytes) { return child_.write(bytes); }
  void close_stdin() { child_.close_stdin(); }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return child_.wait_exit(timeout); }

  // The first line from index `from` on that satisfies `pred`, with its index; none when no such
  // line came within `timeout`.
  std::optional<std::pair<std::size_t, std::string>> wait_line(const std::function<bool(const std::string&)>& pred,
                                                               std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                                               std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::pair<std::size_t, std::string>> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) {
          found.emplace(i, lines_[i]);
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Stops reading, then ends the child.
  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    child_.stop();
  }

 private:
  Child child_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A loopback TCP port that was free a moment ago (for servers that cannot be told to take port 0).
inline std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace korvelan::test_support
