#include "ui/Main/controller_hold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "hw/pci.h"
#include "session/backend_session.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kFirst = PackLocation(0x02, 0, 0);  // the emulated machine's first KTX740

class ControllerHolderTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ktx740-hold-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    flash_ = (dir_ / "flash0.bin").string();
    session::BackendResult made = session::CreateBackend("sim:flash=" + flash_);
    ASSERT_NE(made.session, nullptr) << made.error;
    session_ = std::move(made.session);
    machine_ = session_->machine();
    ASSERT_NE(machine_->ChipAt(kFirst), nullptr);
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string flash_;
  std::unique_ptr<session::BackendSession> session_;
  sim::Machine* machine_ = nullptr;
};

// This machine as far as the lock goes: the target the platform names, recorded.
class LockOnlySession : public session::BackendSession {
 public:
  explicit LockOnlySession(ControllerLockTarget target) : target_(std::move(target)) {}
  Backend& backend() override { return machine_; }
  Clock& clock() override { return clock_; }
  std::string LastError() const override { return ""; }
  ControllerLockTarget LockTarget(uint16_t location) const override {
    asked.push_back(location);
    return target_;
  }
  mutable std::vector<uint16_t> asked;

 private:
  ControllerLockTarget target_;
  VirtualClock clock_;
  sim::Machine machine_{clock_};
};

// Another holder of the flash file (another window or ktx740upd: a lock of another
// open file in this process stands in for it) keeps the window off the controller.
TEST_F(ControllerHolderTest, AnotherHolderOfTheFlashFileRefusesTheWindow) {
  auto hold = ControllerHolder(*session_);
  LockRefusal refusal;
  {
    LockAttempt other = LockController({flash_, false, false});
    ASSERT_EQ(other.status, LockStatus::kHeld) << other.reason;
    EXPECT_EQ(hold(kFirst, &refusal), nullptr);
    // The whole account as the tooltip, the holder alone in the status box.
    const std::string head = "Controller 02:00.0 is in use by ", tail = "; nothing was done";
    const std::string& detail = refusal.detail;
    ASSERT_GT(detail.size(), head.size() + tail.size()) << detail;
    EXPECT_EQ(detail.substr(0, head.size()), head) << detail;
    EXPECT_EQ(detail.substr(detail.size() - tail.size()), tail) << detail;
    const std::string holder =
        detail.substr(head.size(), detail.size() - head.size() - tail.size());
    EXPECT_EQ(refusal.status, "Controller in use by " + holder);
  }
  std::shared_ptr<void> held = hold(kFirst, &refusal);
  ASSERT_NE(held, nullptr) << refusal.detail;
  // Held by the window, the controller is refused to others until the hold goes.
  EXPECT_EQ(LockController({flash_, false, false}).status, LockStatus::kBusy);
  held.reset();
  EXPECT_EQ(LockController({flash_, false, false}).status, LockStatus::kHeld);
}

// What another program wrote into the flash file while the window stood idle is what
// the window reads once it holds the controller, not the contents of its start.
TEST_F(ControllerHolderTest, TheChipTakesTheFileAsAnotherProgramLeftIt) {
  sim::Chip& chip = *machine_->ChipAt(kFirst);
  std::vector<uint8_t> written(chip.contents().size(), 0xFF);
  written[0] = 0x5A;
  written[written.size() - 1] = 0x00;
  {
    std::ofstream file(flash_, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(written.data()),
               static_cast<std::streamsize>(written.size()));
  }
  ASSERT_NE(chip.contents(), written);
  LockRefusal refusal;
  ASSERT_NE(ControllerHolder(*session_)(kFirst, &refusal), nullptr) << refusal.detail;
  EXPECT_EQ(chip.contents(), written);
}

TEST_F(ControllerHolderTest, WhatHasNothingToLockAndWhatCannotBeLocked) {
  session::BackendResult fileless = session::CreateBackend("sim");
  ASSERT_NE(fileless.session, nullptr) << fileless.error;
  LockRefusal refusal;
  // An emulated chip without a file has nothing another program could share.
  EXPECT_NE(ControllerHolder(*fileless.session)(kFirst, &refusal), nullptr);

  // This machine: the target the platform names, here a lock file that can't be made.
  LockOnlySession machine(
      ControllerLockTarget{(dir_ / "no-such-folder" / "x.lock").string(), true, false});
  auto system = ControllerHolder(machine);
  EXPECT_EQ(system(kFirst, &refusal), nullptr);
  EXPECT_EQ(machine.asked, std::vector<uint16_t>{kFirst});
  EXPECT_EQ(refusal.status, "Cannot lock controller 02:00.0");
  EXPECT_EQ(refusal.detail.rfind("Cannot lock controller 02:00.0: ", 0), 0u) << refusal.detail;
}

}  // namespace
}  // namespace ktx
