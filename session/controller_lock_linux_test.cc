#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "session/controller_lock.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

class ControllerLockTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ktx740-lock-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// flock() locks belong to the open file, so a second open file of this very process
// stands in for a second process.
TEST_F(ControllerLockTest, OneHolderAtATimeNamedByItsProcess) {
  const ControllerLockTarget target{Path("ktx740-0000:02:00.0.lock"), true, true};
  const std::string self = "process " + std::to_string(getpid()) + " (ktx740_tests)";
  {
    LockAttempt first = LockController(target);
    ASSERT_EQ(first.status, LockStatus::kHeld) << first.reason;
    std::ifstream recorded(target.path);
    std::string pid;
    std::getline(recorded, pid);
    EXPECT_EQ(pid, std::to_string(getpid()));

    const LockAttempt second = LockController(target);
    EXPECT_EQ(second.status, LockStatus::kBusy);
    EXPECT_EQ(second.holder, self);
    // A refused attempt leaves the holder's record alone.
    std::ifstream again(target.path);
    std::getline(again, pid);
    EXPECT_EQ(pid, std::to_string(getpid()));

    // Moved, the lock stays held.
    LockAttempt moved;
    moved.lock = std::move(first.lock);
    EXPECT_EQ(LockController(target).status, LockStatus::kBusy);
  }
  EXPECT_EQ(LockController(target).status, LockStatus::kHeld);
}

TEST_F(ControllerLockTest, WhatCannotBeLocked) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink(Path("elsewhere"), Path("link.lock"));
  fs::create_directory(Path("folder"));
  struct Case {
    ControllerLockTarget target;
    LockStatus status;
    std::string reason;
  } cases[] = {
      {{"", false, false}, LockStatus::kHeld, ""},  // nothing to lock
      {{Path("missing.bin"), false, false},
       LockStatus::kFailed,
       "cannot open " + Path("missing.bin") + ": No such file or directory"},
      {{Path("none/x.lock"), true, true},
       LockStatus::kFailed,
       "cannot open " + Path("none/x.lock") + ": No such file or directory"},
      // Opened without blocking, then refused.
      {{Path("fifo"), false, false},
       LockStatus::kFailed,
       "cannot lock " + Path("fifo") + ": not a regular file"},
      {{Path("folder"), false, false},
       LockStatus::kFailed,
       "cannot open " + Path("folder") + ": Is a directory"},
      // A lock file is never reached through a symbolic link.
      {{Path("link.lock"), true, true},
       LockStatus::kFailed,
       "cannot open " + Path("link.lock") + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    const LockAttempt attempt = LockController(c.target);
    EXPECT_EQ(attempt.status, c.status) << c.target.path;
    EXPECT_EQ(attempt.reason, c.reason) << c.target.path;
  }
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
}

// The lock folder of the Linux backend: made when missing, with mode 0755 whatever
// the umask; refused when another user owns it or may write to it, or when the lock
// file in it is another user's (such a user could hold every update off); a folder
// that cannot be written is reported with its own error.
TEST_F(ControllerLockTest, APrivateLockFolder) {
  const uid_t other = 65534;  // nobody
  const bool root = geteuid() == 0;
  const std::string name = "ktx740-0000:02:00.0.lock";
  fs::create_directory(Path("shared"));
  fs::permissions(Path("shared"), fs::perms::all);
  fs::create_directory(Path("theirs"));
  fs::create_directory(Path("planted"));
  std::ofstream(Path("planted/" + name)) << "1\n";
  if (root) {
    ASSERT_EQ(chown(Path("theirs").c_str(), other, other), 0);
    ASSERT_EQ(chown(Path("planted/" + name).c_str(), other, other), 0);
  }
  fs::create_directory(Path("closed"));
  fs::permissions(Path("closed"), fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string folder;
    bool needs_root;  // only root can give a file away
    LockStatus status;
    std::string reason;
  } cases[] = {
      {Path("made"), false, LockStatus::kHeld, ""},
      {Path("shared"), false, LockStatus::kFailed,
       "lock folder " + Path("shared") + " can be written by other users"},
      {Path("theirs"), true, LockStatus::kFailed,
       "lock folder " + Path("theirs") + " belongs to user 65534, not to root"},
      {Path("planted"), true, LockStatus::kFailed,
       "cannot lock " + Path("planted/" + name) + ": it belongs to user 65534, not to root"},
      {Path("missing/deeper"), false, LockStatus::kFailed,
       "cannot create lock folder " + Path("missing/deeper") + ": No such file or directory"},
      // Root writes anywhere but in sysfs.
      {root ? "/sys/kernel" : Path("closed"), false, LockStatus::kFailed,
       "cannot open " + (root ? std::string("/sys/kernel") : Path("closed")) + "/" + name +
           ": Permission denied"},
  };
  const mode_t umask_before = umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.needs_root && !root) continue;
    ControllerLockTarget target{c.folder + "/" + name, true, true, true};
    const LockAttempt attempt = LockController(target);
    EXPECT_EQ(attempt.status, c.status);
    EXPECT_EQ(attempt.reason, c.reason);
  }
  umask(umask_before);
  struct stat made {};
  ASSERT_EQ(stat(Path("made").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0755u);
}

// The holder's name is any user's to choose: control characters reach the
// terminal escaped.
TEST_F(ControllerLockTest, AHolderNameIsEscaped) {
  const ControllerLockTarget target{Path("ktx740-0000:02:00.0.lock"), true, true, true};
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    prctl(PR_SET_NAME, "a\x1b[2Jb\x07");
    LockAttempt held = LockController(target);
    (void)!write(ready[1], held.status == LockStatus::kHeld ? "y" : "n", 1);
    pause();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  const LockAttempt busy = LockController(target);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(busy.status, LockStatus::kBusy);
  EXPECT_EQ(busy.holder, "process " + std::to_string(holder) + " (a\\x1b[2Jb\\x07)");
}

// A Windows program under Wine locks the emulated flash file with LockFileEx on the
// byte at 2^62, which the wineserver holds as a POSIX lock (a read lock, the handle
// being read-only): the lock here meets it both ways. A child process stands in for
// the wineserver.
TEST_F(ControllerLockTest, AWindowsProgramUnderWineIsKeptApart) {
  const ControllerLockTarget target{Path("flash0.bin"), false, false};
  std::ofstream(target.path) << "flash";
  constexpr off_t kFarByte = off_t{1} << 62;
  // Takes (or, with `test_only`, tries) Wine's lock on the far byte, as a process
  // of its own; the child's answer: 'y' it got it, 'n' it did not.
  const auto wine_lock = [&](bool test_only, pid_t* child, int* release) {
    int ready[2], hold[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold), 0);
    *child = fork();
    if (*child == 0) {
      close(ready[0]);
      close(hold[1]);
      const int fd = open(target.path.c_str(), O_RDONLY);
      struct flock far {};
      far.l_type = F_RDLCK;
      far.l_whence = SEEK_SET;
      far.l_start = kFarByte;
      far.l_len = 1;
      const bool got = fcntl(fd, F_SETLK, &far) == 0;
      (void)!write(ready[1], got ? "y" : "n", 1);
      char any;
      if (!test_only) (void)!read(hold[0], &any, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char answer = 0;
    EXPECT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    *release = hold[1];
    return answer;
  };
  const auto finish = [](pid_t child, int release) {
    close(release);
    waitpid(child, nullptr, 0);
  };

  pid_t wine = 0;
  int release = -1;
  ASSERT_EQ(wine_lock(false, &wine, &release), 'y');
  const LockAttempt busy = LockController(target);
  EXPECT_EQ(busy.status, LockStatus::kBusy);
  EXPECT_EQ(busy.holder, "process " + std::to_string(wine) + " (ktx740_tests)");
  finish(wine, release);

  LockAttempt held = LockController(target);
  ASSERT_EQ(held.status, LockStatus::kHeld) << held.reason;
  EXPECT_EQ(wine_lock(true, &wine, &release), 'n');
  finish(wine, release);
  held = LockAttempt();
  EXPECT_EQ(wine_lock(true, &wine, &release), 'y');
  finish(wine, release);
}

}  // namespace
}  // namespace ktx
