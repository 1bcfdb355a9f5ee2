#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ops/flash_action_file.h"

namespace ktx {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // close() reports the last deferred write errors on some file systems.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it has been renamed over the target.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  ~TemporaryName() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;

  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Writes everything; false with errno set on failure. A descriptor opened without
// blocking (a device or FIFO) that cannot take more yet is polled in slices, with
// `waiting` called after each.
bool WriteAll(int fd, const uint8_t* data, size_t size, const std::function<void()>& waiting) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd ready = {fd, POLLOUT, 0};
      if (poll(&ready, 1, kReplaceWaitSliceMs) < 0 && errno != EINTR) return false;
      if (waiting) waiting();
      continue;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the system's text for errno, when the caller asked for it, and passes
// `result` on.
ReplaceResult Failed(ReplaceResult result, std::string* reason) {
  if (reason != nullptr) *reason = std::strerror(errno);
  return result;
}

// True when `named` is the file or device open on descriptor `fd`.
bool IsOpenOn(int fd, const struct stat& named) {
  struct stat open_file {};
  return fstat(fd, &open_file) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

ReplaceResult Refused(const char* why, std::string* reason) {
  if (reason != nullptr) *reason = why;
  return ReplaceResult::kCannotCreate;
}

// A device or pipe named as the target is written in place: renaming a file over
// it would replace the node itself (think of /dev/null as root). O_NONBLOCK: opening
// a FIFO for writing would otherwise wait for a reader, beyond the reach of a signal
// that is being held.
ReplaceResult WriteInPlace(const std::string& target, const uint8_t* data, size_t size,
                           std::string* reason, const std::function<void()>& waiting) {
  FileDescriptor fd(open(target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Failed(ReplaceResult::kCannotCreate, reason);
  // Any terminal, not only the tool's own: raw flash bytes are control sequences to it.
  if (isatty(fd.get()) == 1) return Refused(kBackupRefusedTerminal, reason);
  if (!WriteAll(fd.get(), data, size, waiting)) return Failed(ReplaceResult::kWriteFailed, reason);
  return fd.Close() ? ReplaceResult::kOk : Failed(ReplaceResult::kWriteFailed, reason);
}

// Writes through the standard output where it already points: its offset, its
// append mode and whatever it wrote before stay as they are. A file is flushed to
// the disk as a replaced one is. Anything else (a pipe, a socket, a device) is
// written no faster than poll says it takes at once, in pieces it takes whole, so a
// reader that takes nothing is waited for only in slices, with `waiting` after each:
// the descriptor is shared, and making it non-blocking would change it for every
// process that holds it.
ReplaceResult WriteThroughStandardOutput(const struct stat& out, const uint8_t* data, size_t size,
                                         std::string* reason,
                                         const std::function<void()>& waiting) {
  if (S_ISREG(out.st_mode)) {
    if (!WriteAll(STDOUT_FILENO, data, size, nullptr) || fsync(STDOUT_FILENO) != 0) {
      return Failed(ReplaceResult::kWriteFailed, reason);
    }
    return ReplaceResult::kOk;
  }
  while (size > 0) {
    pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
    const int polled = poll(&ready, 1, kReplaceWaitSliceMs);
    if (polled < 0 && errno != EINTR) return Failed(ReplaceResult::kWriteFailed, reason);
    if (polled <= 0 || (ready.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
      if (waiting) waiting();
      continue;
    }
    const ssize_t written = write(STDOUT_FILENO, data, size < PIPE_BUF ? size : PIPE_BUF);
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waiting) waiting();
      continue;
    }
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return Failed(ReplaceResult::kWriteFailed, reason);
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return ReplaceResult::kOk;
}

}  // namespace

std::string BackupTargetRefusal(const std::string& target) {
  struct stat named {};
  if (target.empty() || stat(target.c_str(), &named) != 0) return "";
  const bool out = IsOpenOn(STDOUT_FILENO, named);
  const bool err = IsOpenOn(STDERR_FILENO, named);
  if ((out && isatty(STDOUT_FILENO) == 1) || (err && isatty(STDERR_FILENO) == 1)) {
    return kBackupRefusedTerminal;
  }
  return err ? kBackupRefusedStandardError : "";
}

ReplaceResult ReplaceFileContents(const std::string& requested, const uint8_t* data, size_t size,
                                  std::string* reason, const std::function<void()>& waiting) {
  if (requested.empty()) {
    errno = ENOENT;
    return Failed(ReplaceResult::kCannotCreate, reason);
  }
  std::string target = requested;
  const std::string refusal = BackupTargetRefusal(target);
  if (!refusal.empty()) return Refused(refusal.c_str(), reason);
  struct stat existing {};
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) {
      errno = EISDIR;
      return Failed(ReplaceResult::kCannotCreate, reason);
    }
    // Renamed over, the file standard output writes to would lose what it holds and
    // take nothing of what follows; reopened, it would be truncated.
    if (IsOpenOn(STDOUT_FILENO, existing)) {
      return WriteThroughStandardOutput(existing, data, size, reason, waiting);
    }
    if (!S_ISREG(existing.st_mode)) return WriteInPlace(target, data, size, reason, waiting);
    // A symbolic link keeps pointing where it did; the file it names is replaced.
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) != nullptr) target = resolved;
    // Only probing: the file stays as it is until the rename. O_NONBLOCK in case the
    // name has become a FIFO since the stat.
    FileDescriptor probe(open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!probe.valid()) return Failed(ReplaceResult::kCannotCreate, reason);
  }

  const std::string directory = DirectoryOf(target);
  const std::string stem = "." + BaseOf(target).substr(0, 200) + ".ktx740-";
  const mode_t mode = exists ? (existing.st_mode & 07777) : 0666;
  static unsigned counter = 0;
  int fd_value = -1;
  std::string temp_path;
  for (int attempt = 0; attempt < 100 && fd_value < 0; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    temp_path = directory + "/" + stem + std::to_string(getpid()) + "-" +
                std::to_string(++counter) + "-" + std::to_string(now.tv_nsec % 100000);
    fd_value = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_value < 0 && errno != EEXIST) break;
  }
  if (fd_value < 0) return Failed(ReplaceResult::kCannotCreate, reason);
  FileDescriptor fd(fd_value);
  TemporaryName temp(temp_path);
  if (exists) {
    // The replacement looks like the file it replaces; failures here do not matter.
    (void)!fchown(fd.get(), existing.st_uid, existing.st_gid);
    (void)!fchmod(fd.get(), mode);
  }

  if (!WriteAll(fd.get(), data, size, nullptr) || fsync(fd.get()) != 0 || !fd.Close() ||
      rename(temp.path().c_str(), target.c_str()) != 0) {
    return Failed(ReplaceResult::kWriteFailed, reason);
  }
  temp.Keep();

  // Makes the rename itself durable; the new contents are complete either way.
  FileDescriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) fsync(dir.get());
  return ReplaceResult::kOk;
}

}  // namespace ktx
