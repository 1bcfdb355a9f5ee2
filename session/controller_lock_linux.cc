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

#include "hw/scoped_fd.h"
#include "session/controller_lock.h"
#include "session/printable_text.h"

namespace ktx {
namespace {

constexpr char kProcLocks[] = "/proc/locks";
// The byte the Windows programs lock with LockFileEx (controller_lock_win.cc).
constexpr off_t kFarByte = off_t{1} << 62;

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

std::string NameIn(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lock folder, opened (never through a symbolic link, which another user could
// point elsewhere), made when it is missing; refused when a user other than root or
// this one owns it or could write to it. The folder's descriptor on success.
LockAttempt OpenFolder(const std::string& folder, int* opened, struct stat* st) {
  const bool made = mkdir(folder.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return Failure("cannot create lock folder", folder, errno);
  ScopedFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    struct stat link {};
    if (lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return Refusal("lock folder " + folder + " is a symbolic link");
    }
    if (errno == ENOTDIR) return Refusal("lock folder " + folder + " is not a folder");
    return Failure("cannot open", folder, errno);
  }
  // The mode as asked, whatever the umask.
  if (made && fchmod(fd.get(), 0755) != 0) return Failure("cannot set up", folder, errno);
  if (fstat(fd.get(), st) != 0) return Failure("cannot examine", folder, errno);
  if (!TrustedOwner(st->st_uid)) {
    return Refusal("lock folder " + folder + " belongs to user " + std::to_string(st->st_uid) +
                   ", not to root");
  }
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refusal("lock folder " + folder + " can be written by other users");
  }
  *opened = fd.Release();
  LockAttempt fit;
  fit.status = LockStatus::kHeld;
  return fit;
}

// Locks the byte far beyond the file's end that the Windows programs lock. Wine holds
// their LockFileEx locks as POSIX locks of its wineserver, which flock() never meets:
// an open file description lock on that byte keeps a window under Wine and this
// process apart, both ways. A descriptor open for reading only can take a read lock
// alone (as Wine does with its read-only handle), which keeps Wine out but not
// another reader. False when another process holds the byte; *holder is then that
// process (the wineserver), or 0 when it is unknown.
bool LockFarByte(int fd, long* holder) {
  for (const short type : {F_WRLCK, F_RDLCK}) {
    struct flock far {};
    far.l_type = type;
    far.l_whence = SEEK_SET;
    far.l_start = kFarByte;
    far.l_len = 1;
    int result;
    do {
      result = fcntl(fd, F_OFD_SETLK, &far);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    if (errno == EBADF && type == F_WRLCK) continue;
    if (errno != EAGAIN && errno != EACCES) return true;  // no such locks here
    far.l_type = type;
    far.l_pid = 0;
    *holder = fcntl(fd, F_OFD_GETLK, &far) == 0 && far.l_pid > 0 ? far.l_pid : 0;
    return false;
  }
  return true;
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
  // A separate open file of its own: flock() locks belong to the open file, so no
  // other descriptor of this process (the emulated chip's, say) shares the lock.
  // Never blocks, should the name be a FIFO; a lock file is never reached through a
  // symbolic link (a flash file may be).
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (target.create) flags |= O_CREAT | O_NOFOLLOW;
  int fd = -1;
  if (target.private_folder) {
    // Read and write for root (or this user) alone: flock() needs no more than a
    // descriptor open for reading, so whoever may read the file may hold the lock.
    int opened = -1;
    struct stat folder_st {};
    LockAttempt fit = OpenFolder(FolderOf(target.path), &opened, &folder_st);
    if (fit.status != LockStatus::kHeld) return fit;
    const ScopedFd folder(opened);
    fd = openat(folder.get(), NameIn(target.path).c_str(), O_RDWR | O_NOFOLLOW | flags, 0600);
    if (fd < 0 && (errno == EACCES || errno == EPERM) && folder_st.st_uid == 0 && geteuid() != 0) {
      LockAttempt refused = Failure("cannot open", target.path, errno);
      refused.reason += ". The lock files are root's: run ktx740upd as root.";
      return refused;
    }
  } else {
    fd = open(target.path.c_str(), O_RDWR | flags, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      // Read access is enough to lock a read-only flash file. When there is none to
      // open, the folder's own refusal is the reason.
      const int refused = errno;
      fd = open(target.path.c_str(), O_RDONLY | (flags & ~O_CREAT));
      if (fd < 0 && errno == ENOENT) errno = refused;
    }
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
  if (target.private_folder && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // Left by an older version (0644): its owner makes it private before locking. Of
    // a descriptor another user opened before that, the flock() below tells.
    if (st.st_uid != geteuid()) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Refusal("cannot lock " + target.path + ": other users may open it (mode " + mode +
                     "); run ktx740upd as root, which makes it private");
    }
    if (fchmod(fd, 0600) != 0) return Failure("cannot make private", target.path, errno);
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
  long far_holder = 0;
  if (!LockFarByte(fd, &far_holder)) {
    attempt.status = LockStatus::kBusy;
    if (far_holder != 0) attempt.holder = DescribeProcess(far_holder);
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
