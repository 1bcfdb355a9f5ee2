#include <gtest/gtest.h>
#include <windows.h>
// sddl.h builds on windows.h.
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hw/windows_files.h"
#include "hw/winio_win_testutil.h"
#include "session/controller_lock.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

// LockFileEx locks belong to the handle, so a second attempt of this very process
// stands in for a second process; the file's own bytes stay free for the emulated
// chip's writes through a handle of its own.
TEST(ControllerLockWinTest, AFileOneHolderAtATime) {
  const fs::path dir =
      fs::temp_directory_path() / ("ktx740-lock-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const std::string path = (dir / "flash0.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(4096, '\xFF');
  const ControllerLockTarget target{path, false, false};
  {
    const LockAttempt first = LockController(target);
    ASSERT_EQ(first.status, LockStatus::kHeld) << first.reason;
    const LockAttempt second = LockController(target);
    EXPECT_EQ(second.status, LockStatus::kBusy);
    EXPECT_EQ(second.holder, "");

    HANDLE chip =
        CreateFileW(dir.wstring().append(L"\\flash0.bin").c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(chip, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(chip, "\x12\x34", 2, &written, nullptr));
    EXPECT_EQ(written, 2u);
    CloseHandle(chip);
  }
  EXPECT_EQ(LockController(target).status, LockStatus::kHeld);

  struct Case {
    ControllerLockTarget target;
    LockStatus status;
    std::string reason;
  } cases[] = {
      {{"", false, false}, LockStatus::kHeld, ""},  // nothing to lock
      {{(dir / "missing.bin").string(), false, false},
       LockStatus::kFailed,
       "cannot open " + (dir / "missing.bin").string() + ": " +
           SystemErrorText(ERROR_FILE_NOT_FOUND)},
      {{"NUL", false, false}, LockStatus::kFailed, "cannot lock NUL: not a regular file"},
  };
  for (const Case& c : cases) {
    const LockAttempt attempt = LockController(c.target);
    EXPECT_EQ(attempt.status, c.status) << c.target.path;
    EXPECT_EQ(attempt.reason, c.reason) << c.target.path;
  }
  fs::remove_all(dir);
}

// A mutex belongs to the thread that took it: another thread stands in for another
// process. One whose holder ended without letting it go is taken all the same.
TEST(ControllerLockWinTest, AMutexOneHolderAtATime) {
  const std::string name = "Global\\ktx740-test-" + std::to_string(std::random_device()());
  ControllerLockTarget target;
  target.mutex_name = name;
  LockStatus elsewhere = LockStatus::kFailed;
  {
    const LockAttempt held = LockController(target);
    ASSERT_EQ(held.status, LockStatus::kHeld) << held.reason;
    std::thread([&] { elsewhere = LockController(target).status; }).join();
    EXPECT_EQ(elsewhere, LockStatus::kBusy);
  }
  std::thread([&] { elsewhere = LockController(target).status; }).join();
  EXPECT_EQ(elsewhere, LockStatus::kHeld);

  // A holder that ends without letting go; its handle stays open here, so the
  // mutex outlives it. It was made as the tool makes it, owned by the administrators.
  HANDLE kept = nullptr;
  std::thread([&] {
    const std::wstring wide(name.begin(), name.end());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    kept = CreateMutexW(&attributes, FALSE, wide.c_str());
    LocalFree(descriptor);
    WaitForSingleObject(kept, 0);
  }).join();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(LockController(target).status, LockStatus::kHeld);
  CloseHandle(kept);
}

// Anyone may make a mutex of the global namespace first, to hold a controller or to
// let two programs at it at once: one owned by a user rather than by SYSTEM or the
// administrators is refused, held or not.
TEST(ControllerLockWinTest, AMutexNotMadeByAnAdministratorIsRefused) {
  const std::string name = "Global\\ktx740-test-" + std::to_string(std::random_device()());
  ControllerLockTarget target;
  target.mutex_name = name;
  const std::wstring wide(name.begin(), name.end());
  const std::wstring user = winio_testutil::UserSid();
  ASSERT_FALSE(user.empty());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      (L"O:" + user + L"D:(A;;GA;;;WD)").c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const HANDLE squatted = CreateMutexW(&attributes, FALSE, wide.c_str());
  LocalFree(descriptor);
  ASSERT_NE(squatted, nullptr);
  const LockAttempt attempt = LockController(target);
  EXPECT_EQ(attempt.status, LockStatus::kFailed);
  EXPECT_EQ(attempt.reason, "the mutex " + name + " was made by " + NarrowUtf8(user) +
                                ", not by an administrator: a program that is not an "
                                "administrator's holds it");
  CloseHandle(squatted);
}

}  // namespace
}  // namespace ktx
