#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "session/controller_lock.h"
#include "session/printable_text.h"

namespace ktx {
namespace {

constexpr char kProcLocks[] = "/proc/locks";

struct FlockLine {
  long pid = 0;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
};

// The granted flock() locks of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF",
// the device's major and minor in hexadecimal, the inode in decimal. Waiters ("1: -> FLOCK
// ...") are left out.
std::vector<FlockLine> ReadFlockLines() {
  std::vector<FlockLine> lines;
  std::ifstream in(kProcLocks);
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    std::string id, kind, mode, access, device;
    FlockLine line;
    if (!(fields >> id >> kind >> mode >> access >> line.pid >> device) || kind != "FLOCK") {
      continue;
    }
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &line.major, &line.minor, &line.inode) == 3) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The process that holds a flock() lock on the file `locked` describes, or 0. The
// device of /proc/locks is the file system's own, which on some file systems (btrfs
// subvolumes, overlays) is not the one stat() gives: then an inode that only one lock
// names is taken as the file.
long FindHolder(const struct stat& locked) {
  const std::vector<FlockLine> lines = ReadFlockLines();
  long by_inode = 0;
  int inode_matches = 0;
  for (const FlockLine& line : lines) {
    if (line.inode != locked.st_ino) continue;
    if (line.major == major(locked.st_dev) && line.minor == minor(locked.st_dev)) return line.pid;
    if (line.pid != by_inode) ++inode_matches;
    by_inode = line.pid;
  }
  return inode_matches == 1 ? by_inode : 0;
}

// The process ID written into a lock file by its holder, or 0.
long RecordedHolder(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  return std::sscanf(text, "%ld", &pid) == 1 && pid > 0 ? pid : 0;
}

std::string DescribeProcess(long pid) {
  std::string text = "process " + std::to_string(pid);
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // Any user may set a process's name: it is shown as printable text.
  if (std::getline(comm, name) && !name.empty()) text += " (" + Printable(name) + ")";
  return text;
}

// Root, or the user this process runs as: those a lock file and its folder may
// belong to.
bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

LockAttempt Refusal(const std::string& reason) {
  LockAttempt attempt;
  attempt.status = LockStatus::kFailed;
  attempt.reason = reason;
  return attempt;
}

LockAttempt Failure(const std::string& what, const std::string& path, int error) {
  LockAttempt attempt;
  attempt.status = LockStatus::kFailed;
  attempt.reason = what + " " + path + ": " + std::strerror(error);
  return attempt;
}

// Makes the lock folder when it is missing and checks that only a trusted user can
// write to it. An empty result: the folder is fit.
LockAttempt CheckFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0755) == 0) {
    // The mode as asked, whatever the umask.
    if (chmod(folder.c_str(), 0755) != 0) return Failure("cannot set up", folder, errno);
  } else if (errno != EEXIST) {
    return Failure("cannot create lock folder", folder, errno);
  }
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return Failure("cannot examine", folder, errno);
  if (!S_ISDIR(st.st_mode)) return Refusal("lock folder " + folder + " is not a folder");
  if (!TrustedOwner(st.st_uid)) {
    return Refusal("lock folder " + folder + " belongs to user " + std::to_string(st.st_uid) +
                   ", not to root");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refusal("lock folder " + folder + " can be written by other users");
  }
  LockAttempt fit;
  fit.status = LockStatus::kHeld;
  return fit;
}

}  // namespace

// Closing the last descriptor of the open file releases its flock() lock.
void ControllerLock::Release() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

LockAttempt LockController(const ControllerLockTarget& target) {
  LockAttempt attempt;
  if (target.path.empty()) {
    attempt.status = LockStatus::kHeld;
    return attempt;
  }
  if (target.private_folder) {
    LockAttempt folder = CheckFolder(FolderOf(target.path));
    if (folder.status != LockStatus::kHeld) return folder;
  }
  // A separate open file of its own: flock() locks belong to the open file, so no
  // other descriptor of this process (the emulated chip's, say) shares the lock.
  // Never blocks, should the name be a FIFO; a lock file in a folder anyone may
  // write to is never reached through a symbolic link.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (target.create) flags |= O_CREAT | O_NOFOLLOW;
  int fd = open(target.path.c_str(), O_RDWR | flags, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // Read access is enough to lock: a lock file made by root, a read-only flash file.
    // When there is none to open, the folder's own refusal is the reason.
    const int refused = errno;
    fd = open(target.path.c_str(), O_RDONLY | (flags & ~O_CREAT));
    if (fd < 0 && errno == ENOENT) errno = refused;
  }
  if (fd < 0) return Failure("cannot open", target.path, errno);
  attempt.lock.handle_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return Failure("cannot examine", target.path, errno);
  if (!S_ISREG(st.st_mode)) return Refusal("cannot lock " + target.path + ": not a regular file");
  if (target.private_folder && !TrustedOwner(st.st_uid)) {
    return Refusal("cannot lock " + target.path + ": it belongs to user " +
                   std::to_string(st.st_uid) + ", not to root");
  }

  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return Failure("cannot lock", target.path, errno);
    attempt.status = LockStatus::kBusy;
    long pid = FindHolder(st);
    if (pid == 0 && target.record_holder) pid = RecordedHolder(fd);
    if (pid != 0) attempt.holder = DescribeProcess(pid);
    attempt.lock.Release();
    return attempt;
  }
  if (target.record_holder) {
    // For people and tools that look into the lock folder; failures do not matter.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
  }
  attempt.status = LockStatus::kHeld;
  return attempt;
}

}  // namespace ktx
