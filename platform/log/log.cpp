#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "platform/base/dirs.hpp"
#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::log {
namespace {

// Writes all of `data` to `fd` with one write(2) (repeated only for a short write).
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Facility {
 public:
  Result<void> install(const Config& config) {
    std::lock_guard lock(mutex_);
    close_file();
    installed_ = true;
    console_ = config.console;
    path_ = config.file;
    Result<void> opened;
    if (path_) {
      opened = open_file();
      if (opened && size_ >= kMaxFileBytes) opened = restart_file();
    }
    while (!pending_.empty()) {
      emit(pending_.front());
      pending_.pop_front();
    }
    return opened;
  }

  void uninstall() {
    std::lock_guard lock(mutex_);
    close_file();
    installed_ = false;
    path_.reset();
  }

  void record(std::string line) {
    std::lock_guard lock(mutex_);
    if (!installed_) {
      if (pending_.size() < kMaxPending) pending_.push_back(std::move(line));
      return;
    }
    emit(line);
  }

 private:
  void emit(const std::string& line) {
    if (console_ == Console::Stdout) write_all(STDOUT_FILENO, line);
    if (console_ == Console::Stderr) write_all(STDERR_FILENO, line);
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + line.size() > kMaxFileBytes) {
      if (!restart_file()) return;
    }
    write_all(fd_, line);
    size_ += line.size();
  }

  Result<void> open_file() {
    // A directory that cannot be made shows as the failure to open the file.
    if (path_->has_parent_path()) (void)create_dir_all(path_->parent_path());
    // Only the owner may read the log; a file found with a looser mode is tightened.
    fd_ = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(fmt::format("cannot open log file {}: {}", path_->string(), std::strerror(errno)));
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    size_ = known ? static_cast<std::size_t>(st.st_size) : 0;
    if (known && (st.st_mode & 077) != 0) (void)::fchmod(fd_, st.st_mode & 0700);
    return {};
  }

  // Keep one: the old file is deleted and an empty one takes its place.
  Result<void> restart_file() {
    close_file();
    ::unlink(path_->c_str());
    return open_file();
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

  std::mutex mutex_;
  bool installed_ = false;
  Console console_ = Console::Stdout;
  std::optional<std::filesystem::path> path_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::deque<std::string> pending_;
};

Facility& facility() {
  // Never destroyed: threads may still log while the process exits.
  static Facility* f = new Facility();
  return *f;
}

}  // namespace

Result<void> install(const Config& config) { return facility().install(config); }

void uninstall() { facility().uninstall(); }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

namespace {

// Appends `text` (valid UTF-8) with its control characters escaped, stopping before the first
// character whose bytes would take `out` past `limit`. Returns the number of bytes of `text`
// consumed.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    unsigned code = 0x100;  // > 0xFF: copied as it stands
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c >= 0x80) {
      len = text::decode_utf8_at(text, i).length;
      // U+0080..U+009F are C2 80..C2 9F.
      if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
        code = static_cast<unsigned char>(text[i + 1]);
    }
    char esc[6];
    std::string_view piece = text.substr(i, len);
    if (code == '\n' || code == '\r' || code == '\t') {
      esc[0] = '\\';
      esc[1] = code == '\n' ? 'n' : code == '\r' ? 'r' : 't';
      piece = std::string_view(esc, 2);
    } else if (code <= 0xFF) {
      esc[0] = '\\';
      esc[1] = 'u';
      esc[2] = '0';
      esc[3] = '0';
      esc[4] = text::hex_digit(code >> 4);
      esc[5] = text::hex_digit(code);
      piece = std::string_view(esc, 6);
    }
    if (out.size() + piece.size() > limit) break;
    out += piece;
    i += len;
  }
  return i;
}

// How far a cut may move back to reach a space.
constexpr std::size_t kCutBackoff = 512;

}  // namespace

std::string format_record(long long unix_seconds, Level level, std::string_view target, std::string_view message) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level));
  append_escaped(line, text::to_utf8_lossy(target), kMaxRecordBytes / 2);
  line += "] ";
  const std::size_t start = line.size();

  // Every byte of the message gives at least one byte of the record, so a message longer than
  // this is cut in any case and the rest of it need not be looked at.
  const std::size_t head_size = std::min(message.size(), kMaxRecordBytes + 4);
  const std::string head = text::to_utf8_lossy(message.substr(0, head_size));
  if (head_size == message.size() && append_escaped(line, head, kMaxRecordBytes - 1) == head.size()) {
    line += '\n';
    return line;
  }

  const std::string marker = fmt::format(" [... cut from {} bytes]", message.size());
  line.resize(start);
  const std::size_t limit = kMaxRecordBytes - 1 - marker.size();
  const std::size_t used = append_escaped(line, head, limit);
  // A cut inside a word moves back to the space before it, so that a password or an address is
  // dropped whole rather than kept in part where redaction no longer recognises it.
  if (used < head.size() && head[used] != ' ' && line.size() > start && line.back() != ' ') {
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos && space >= start && line.size() - space <= kCutBackoff) line.resize(space);
  }
  line += marker;
  line += '\n';
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  const long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  facility().record(format_record(secs, level, target, message));
}

}  // namespace korvelan::log
