/*
 * Wraps POSIX calls and std::filesystem for collection import and export. It provides whole-file
 * reads and writes that retry interrupted calls, and reads for imports that check size, type and
 * UTF-8. It also creates directories and tests for existing entries, and builds error texts of the
 * form "<strerror> (os error N)".
 */
#include "services/collection_files/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

#include <sys/stat.h>

namespace korvelan::services::collection_files {

std::string io_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string io_error_text(const std::error_code& ec) {
  // Errors from the OS categories get the errno-style text, so they read like io_error_text(int).
  // Errors from other categories use their own message.
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? io_error_text(ec.value())
             : ec.message();
}

std::string quote_path(const std::filesystem::path& path) {
  return text::debug_quoted(path.native(), text::QuoteControls::c0);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_text(errno));
  std::string out;
  // One allocation for a regular file; the loop still reads to the end if it has grown.
  struct stat st {};
  // The size is only a hint for one allocation. An fstat failure or an empty size just skips the
  // reserve.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(io_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_import_text(const std::filesystem::path& path) {
  // 50 × 1024 × 1024 bytes, matching the "50 MB" in the messages.
  constexpr std::uint64_t kLimit = 52428800;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_text(errno));
  struct stat st {};
  // Type and size are checked on the open descriptor, which is then closed; read_file opens the
  // path again.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(io_error_text(err));
  }
  ::close(fd);
  // A directory gets the errno text for EISDIR; other non-regular files get a plain message.
  if (S_ISDIR(st.st_mode)) return fail(io_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kLimit)
    return fail(fmt::format("File too large ({} bytes); limit is 50 MB", st.st_size));
  auto text = read_file(path);
  TRY(text);
  // The size is checked again after reading, because the file can grow between the stat and the
  // read.
  if (text->size() > kLimit) return fail(fmt::format("File too large ({} bytes); limit is 50 MB", text->size()));
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<std::string> read_import_file(const std::filesystem::path& path) {
  constexpr std::uint64_t kLimit = 52428800;
  struct stat st {};
  // stat follows links, and the file type is not checked here. A directory gets past this point
  // and then fails in read_file.
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("Cannot stat file: {}", io_error_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > kLimit)
    return fail(fmt::format("File too large ({} bytes); limit is 50 MB", st.st_size));
  auto text = read_file(path);
  if (!text) return fail(fmt::format("Cannot read file: {}", text.error()));
  if (!text::is_valid_utf8(*text)) return fail("Cannot read file: stream did not contain valid UTF-8");
  return text;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  // c_str() would end the name at the first NUL, which would open a different, shorter path.
  if (path.native().find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(io_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(io_error_text(err));
    }
    // A write that reports zero bytes would make the loop spin forever, so it is treated as
    // failure.
    if (n == 0) {
      ::close(fd);
      return fail("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  // The close result is checked because some write errors are only reported at close.
  if (::close(fd) != 0) return fail(io_error_text(errno));
  return {};
}

Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. Any error gives
  // false.
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace korvelan::services::collection_files
