/*
 * Checks LockController on Linux against files in a fresh temporary folder per test. The first
 * test takes a lock file that records its holder and shows that a second attempt is refused and
 * names the holder. It also shows that the lock survives a move and is free again once every owner
 * has gone out of scope. The second test walks targets that cannot be locked and checks the status
 * and the exact reason text for each.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ops/controller_lock.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

class ControllerLockTest : public testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps runs that share the temporary folder from meeting in one directory;
    // TearDown removes it whole.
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
  // The fields are path, create and record_holder: a lock file made when missing, whose first line
  // becomes this process's ID.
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
    // `first.lock` is left holding nothing, while `moved` keeps the open file, so the attempt
    // below is still kBusy.
    moved.lock = std::move(first.lock);
    EXPECT_EQ(LockController(target).status, LockStatus::kBusy);
  }
  // Both `first` and `moved` were destroyed at the end of the block above, so nothing holds the
  // file any more.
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
  // Each failure names the target's path, since several cases share a status.
  for (const Case& c : cases) {
    const LockAttempt attempt = LockController(c.target);
    EXPECT_EQ(attempt.status, c.status) << c.target.path;
    EXPECT_EQ(attempt.reason, c.reason) << c.target.path;
  }
  // The link's target was never created: the lock file was not made by following the symbolic
  // link.
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
}

}  // namespace
}  // namespace ktx
