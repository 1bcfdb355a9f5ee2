/*
 * Builds a throwaway sysfs tree, creates the linux backend with and without a lockdir option, and
 * checks the lock file each PCI location maps to. The second case shows the default folder and the
 * lowercase hex form (0x1F, 0x1F, 7 becomes 0000:1f:1f.7).
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "hw/pci.h"
#include "session/backend_session.h"

namespace ktx::session {
namespace {

namespace fs = std::filesystem;

// On this machine, a lock file per PCI location in the lock folder.
TEST(LinuxBackendSessionTest, WhatStandsForAController) {
  const fs::path dir =
      fs::temp_directory_path() / ("ktx740-session-" + std::to_string(std::random_device()()));
  // Gives the fake sysfs tree an empty PCI device folder.
  fs::create_directories(dir / "bus/pci/devices");
  struct Case {
    std::string choice;
    uint16_t location;
    std::string path;
  } cases[] = {
      {"linux:sysfs=" + dir.string() + ",lockdir=" + (dir / "locks").string(),
       PackLocation(2, 0, 0), (dir / "locks").string() + "/ktx740-0000:02:00.0.lock"},
      {"linux:sysfs=" + dir.string(), PackLocation(0x1F, 0x1F, 7),
       "/run/ktx740upd/ktx740-0000:1f:1f.7.lock"},
  };
  // LockTarget only builds a name and takes no lock, so the default /run path is checked without
  // root or that folder existing.
  for (const Case& c : cases) {
    BackendResult result = CreateBackend(c.choice);
    ASSERT_NE(result.session, nullptr) << c.choice << ": " << result.error;
    const ControllerLockTarget target = result.session->LockTarget(c.location);
    EXPECT_EQ(target.path, c.path) << c.choice;
    EXPECT_TRUE(target.create) << c.choice;
    EXPECT_TRUE(target.record_holder) << c.choice;
    EXPECT_TRUE(target.private_folder) << c.choice;
    EXPECT_EQ(target.mutex_name, "") << c.choice;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ktx::session
