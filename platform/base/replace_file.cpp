/*
 * Writes the new bytes to a scratch file made by `mkstemp` in the target's own folder, so that
 * `rename` stays within one file system. It then copies the target's mode onto the scratch file,
 * flushes it, renames it over the target and flushes the folder. The `Scratch` guard closes and
 * unlinks the scratch file on every early return, until the rename succeeds.
 */
#include "platform/base/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvelan {

namespace {

// Error texts read like "Permission denied (os error 13)".
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Closes and removes the file beside the target unless it was renamed into place.
struct Scratch {
  std::string path;
  int fd = -1;
  bool placed = false;
  ~Scratch() {
    if (fd >= 0) ::close(fd);
    // `placed` is set only after the rename, so a failed step never leaves a stray
    // ".name.new-XXXXXX" file behind.
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return fail(target.string() + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(target.string() + " is not a regular file");
  // A bare file name such as "a.txt" has an empty parent, which stands for the current folder.
  const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  if (::access(dir.c_str(), W_OK) != 0)
    return fail("the folder " + dir.string() + " is not writable: " + os_error(errno));

  Scratch scratch;
  std::string name = (dir / ("." + target.filename().string() + ".new-XXXXXX")).string();
  scratch.fd = ::mkstemp(name.data());
  if (scratch.fd < 0) return fail("cannot write beside " + target.string() + ": " + os_error(errno));
  scratch.path = name;

  // `write` may write fewer bytes than asked, so the loop resumes at `done` until every byte is
  // out; an empty `bytes` writes nothing.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(scratch.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + scratch.path + ": " + os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
  // bits.
  if (::fchmod(scratch.fd, st.st_mode & 07777) != 0)
    return fail("cannot set the mode of " + scratch.path + ": " + os_error(errno));
  if (::fsync(scratch.fd) != 0) return fail("cannot flush " + scratch.path + ": " + os_error(errno));
  // `fd` is cleared before `close`, so the guard never closes it a second time, even when `close`
  // fails.
  const int fd = scratch.fd;
  scratch.fd = -1;
  if (::close(fd) != 0) return fail("cannot write " + scratch.path + ": " + os_error(errno));

  if (::rename(scratch.path.c_str(), target.c_str()) != 0)
    return fail("cannot replace " + target.string() + ": " + os_error(errno));
  // From here the target holds the new bytes; a failed folder flush below is ignored.
  scratch.placed = true;
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace korvelan
