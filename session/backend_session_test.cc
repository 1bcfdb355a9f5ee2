#include "session/backend_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cli/process_testutil.h"
#include "hw/pci.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx::session {
namespace {

namespace fs = std::filesystem;
using cli::process_testutil::ReadBytes;
using cli::process_testutil::WriteBytes;

class BackendSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ktx740-session-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// On the emulated machine, a controller's flash file; the locks of this machine's
// backend are in backend_session_linux_test.cc and the Windows driver test.
TEST_F(BackendSessionTest, WhatStandsForAnEmulatedController) {
  struct Case {
    std::string choice;
    uint16_t location;
    std::string path;
    bool create;
  } cases[] = {
      {"sim:flash=" + Path("f0.bin") + ",flash1=" + Path("f1.bin"), PackLocation(5, 0, 0),
       Path("f1.bin"), false},
      {"sim:flash=" + Path("f0.bin"), PackLocation(5, 0, 0), "", false},  // its chip is ours alone
      {"sim", PackLocation(2, 0, 0), "", false},
      {"sim", PackLocation(0, 0x1F, 2), "", false},  // no KTX740 there
  };
  for (const Case& c : cases) {
    BackendResult result = CreateBackend(c.choice);
    ASSERT_NE(result.session, nullptr) << c.choice << ": " << result.error;
    const ControllerLockTarget target = result.session->LockTarget(c.location);
    EXPECT_EQ(target.path, c.path) << c.choice;
    EXPECT_EQ(target.create, c.create) << c.choice;
    EXPECT_EQ(target.record_holder, c.create) << c.choice;
    EXPECT_EQ(target.mutex_name, "") << c.choice;
  }
}

// The emulated chip read its file when the machine was built; once the lock is held
// it holds what the file holds then, which another process may have written since.
TEST_F(BackendSessionTest, TheEmulatedFlashIsReadAgainOnceLocked) {
  BackendResult result = CreateBackend("sim:flash=" + Path("f0.bin"));
  ASSERT_NE(result.session, nullptr) << result.error;
  std::vector<uint8_t> written = ReadBytes(Path("f0.bin"));
  ASSERT_EQ(written.size(), 512u * 1024);
  written[0] ^= 0xFF;
  written.back() = 0x12;
  WriteBytes(Path("f0.bin"), written);
  const LockAttempt lock = result.session->Lock(PackLocation(2, 0, 0));
  ASSERT_EQ(lock.status, LockStatus::kHeld) << lock.reason;
  EXPECT_TRUE(result.session->machine()->chip(0)->contents() == written);
  EXPECT_TRUE(ReadBytes(Path("f0.bin")) == written);
}

// The probe of register access: every KTX740's SPI command register mapped once,
// nothing read or written; the first refusal in the backend's words.
TEST(ReachesEveryControllerTest, MapsEachCommandRegisterOnce) {
  std::string error;
  std::unique_ptr<sim::Machine> machine = sim::Machine::Create("", &error);
  ASSERT_NE(machine, nullptr) << error;
  std::string reason;
  EXPECT_TRUE(ReachesEveryController(
      *machine, [] { return std::string("unused"); }, &reason));
  std::vector<std::string> maps;
  for (const std::string& request : machine->RequestStrings())
    if (request.rfind("map", 0) == 0 || request.rfind("unmap", 0) == 0 ||
        request.rfind("ld", 0) == 0 || request.rfind("st", 0) == 0)
      maps.push_back(request);
  EXPECT_EQ(maps, (std::vector<std::string>{"map febf00b4/4", "unmap febf00b4", "map fe7f00b4/4",
                                            "unmap fe7f00b4"}));

  machine->FailMapAt(0xfe7f00b4);
  EXPECT_FALSE(ReachesEveryController(
      *machine, [] { return std::string("the kernel refused"); }, &reason));
  EXPECT_EQ(reason, std::string("the kernel refused"));
  EXPECT_FALSE(ReachesEveryController(
      *machine, [] { return std::string(); }, &reason));
  EXPECT_EQ(reason, std::string("the registers of the KTX740 at 05:00.0 could not be mapped"));
}

}  // namespace
}  // namespace ktx::session
