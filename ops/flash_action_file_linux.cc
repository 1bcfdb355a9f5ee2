#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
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

// A device or pipe named as the target is written in place: renaming a file over
// it would replace the node itself (think of /dev/null as root).
ReplaceResult WriteInPlace(const std::string& target, const uint8_t* data, size_t size) {
  FileDescriptor fd(open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return ReplaceResult::kCannotCreate;
  if (!WriteAll(fd.get(), data, size)) return ReplaceResult::kWriteFailed;
  return fd.Close() ? ReplaceResult::kOk : ReplaceResult::kWriteFailed;
}

}  // namespace

ReplaceResult ReplaceFileContents(const std::string& requested, const uint8_t* data, size_t size) {
  if (requested.empty()) return ReplaceResult::kCannotCreate;
  std::string target = requested;
  struct stat existing {};
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return ReplaceResult::kCannotCreate;
    if (!S_ISREG(existing.st_mode)) return WriteInPlace(target, data, size);
    // A symbolic link keeps pointing where it did; the file it names is replaced.
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) != nullptr) target = resolved;
    // Only probing: the file stays as it is until the rename.
    FileDescriptor probe(open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!probe.valid()) return ReplaceResult::kCannotCreate;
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
  if (fd_value < 0) return ReplaceResult::kCannotCreate;
  FileDescriptor fd(fd_value);
  TemporaryName temp(temp_path);
  if (exists) {
    // The replacement looks like the file it replaces; failures here do not matter.
    (void)!fchown(fd.get(), existing.st_uid, existing.st_gid);
    (void)!fchmod(fd.get(), mode);
  }

  if (!WriteAll(fd.get(), data, size)) return ReplaceResult::kWriteFailed;
  if (fsync(fd.get()) != 0) return ReplaceResult::kWriteFailed;
  if (!fd.Close()) return ReplaceResult::kWriteFailed;
  if (rename(temp.path().c_str(), target.c_str()) != 0) return ReplaceResult::kWriteFailed;
  temp.Keep();

  // Makes the rename itself durable; the new contents are complete either way.
  FileDescriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) fsync(dir.get());
  return ReplaceResult::kOk;
}

}  // namespace ktx
