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
// the umask; refused when another user owns it or may write to it, when it is a
// symbolic link (its owner could point it anywhere), or when the lock file in it is
// another user's (such a user could hold every update off); a folder that cannot be
// written is reported with its own error.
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
  fs::create_directory(Path("real"));
  fs::create_directory_symlink(Path("real"), Path("link"));
  fs::create_directory_symlink(Path("nowhere"), Path("dangling"));
  std::ofstream(Path("plain")) << "";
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
      {Path("link"), false, LockStatus::kFailed,
       "lock folder " + Path("link") + " is a symbolic link"},
      {Path("dangling"), false, LockStatus::kFailed,
       "lock folder " + Path("dangling") + " is a symbolic link"},
      {Path("plain"), false, LockStatus::kFailed,
       "lock folder " + Path("plain") + " is not a folder"},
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
  EXPECT_TRUE(fs::is_empty(Path("real"))) << "nothing made through the link";
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

// A lock file is read and written by its owner alone (flock() needs no more than a
// descriptor open for reading): made 0600 whatever the umask; one left wider by an
// older version is made 0600 by its owner before it is locked.
TEST_F(ControllerLockTest, TheLockFileIsPrivate) {
  const std::string name = "ktx740-0000:02:00.0.lock";
  struct Case {
    const char* name;
    int existing_mode;  // -1: no lock file yet
    mode_t umask;
  } cases[] = {
      {"made, umask 022", -1, 022}, {"made, umask 0", -1, 0}, {"left 0644", 0644, 022},
      {"left 0666", 0666, 0},       {"left 0600", 0600, 022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path(std::string("f") + std::to_string(&c - cases));
    fs::create_directory(folder);
    const std::string path = folder + "/" + name;
    if (c.existing_mode >= 0) {
      std::ofstream(path) << "1\n";
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    const mode_t umask_before = umask(c.umask);
    LockAttempt attempt = LockController({path, true, true, true});
    umask(umask_before);
    EXPECT_EQ(attempt.status, LockStatus::kHeld) << attempt.reason;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Another user can neither take the controller's lock nor hold it with flock(1): root's
// lock file is not theirs to open (the tool says to run as root), also one left 0644
// by an older version once root has run the tool; one that others may write to is
// refused until root has made it private.
TEST_F(ControllerLockTest, AnotherUserCannotHoldTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can become another user";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string folder = Path("locks");
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string path = folder + "/ktx740-0000:02:00.0.lock";
  const std::string not_theirs = "cannot open " + path +
                                 ": Permission denied. The lock files are root's: run "
                                 "ktx740upd as root.";
  struct Case {
    const char* name;
    int existing_mode;    // root's file before root runs the tool; -1: none
    bool root_first;      // root takes and lets go of the lock before the other user tries
    std::string outcome;  // the other user's: LockController's reason, "|" and whether a
                          // plain open for reading (as flock(1) makes it) succeeds
  } cases[] = {
      {"made by root", -1, true, not_theirs + "|refused"},
      {"left 0644, root ran since", 0644, true, not_theirs + "|refused"},
      {"left 0666, root ran since", 0666, true, not_theirs + "|refused"},
      {"left 0666, root did not run since", 0666, false,
       "cannot lock " + path +
           ": other users may open it (mode 0666); run ktx740upd as root, which makes it "
           "private|opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.existing_mode >= 0) {
      std::ofstream(path) << "1\n";
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    if (c.root_first) {
      const LockAttempt first = LockController({path, true, true, true});
      ASSERT_EQ(first.status, LockStatus::kHeld) << first.reason;
    }
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
      std::string outcome = "setuid failed";
      if (setgid(65534) == 0 && setuid(65534) == 0) {
        const LockAttempt attempt = LockController({path, true, true, true});
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        outcome = attempt.reason + (fd < 0 ? "|refused" : "|opened");
      }
      (void)!write(report[1], outcome.data(), outcome.size());
      _exit(0);
    }
    close(report[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) {
      outcome.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(LockController({path, true, true, true}).status, LockStatus::kHeld);
  }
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
