#include "ui/Main/controller_hold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hw/pci.h"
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
    std::string error;
    machine_ = sim::Machine::Create("flash=" + flash_, &error);
    ASSERT_NE(machine_, nullptr) << error;
    ASSERT_NE(machine_->ChipAt(kFirst), nullptr);
  }
  void TearDown() override {
    machine_.reset();
    fs::remove_all(dir_);
  }

  static ControllerLockTarget NoSystemTarget(uint16_t) {
    ADD_FAILURE() << "the emulated machine asked for this machine's lock";
    return {};
  }

  fs::path dir_;
  std::string flash_;
  std::unique_ptr<sim::Machine> machine_;
};

// Another holder of the flash file (another window or ktx740upd: a lock of another
// open file in this process stands in for it) keeps the window off the controller.
TEST_F(ControllerHolderTest, AnotherHolderOfTheFlashFileRefusesTheWindow) {
  auto hold = ControllerHolder(machine_.get(), NoSystemTarget);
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
  ASSERT_NE(ControllerHolder(machine_.get(), NoSystemTarget)(kFirst, &refusal), nullptr)
      << refusal.detail;
  EXPECT_EQ(chip.contents(), written);
}

TEST_F(ControllerHolderTest, WhatHasNothingToLockAndWhatCannotBeLocked) {
  std::string error;
  auto fileless = sim::Machine::Create("", &error);
  ASSERT_NE(fileless, nullptr) << error;
  LockRefusal refusal;
  // An emulated chip without a file has nothing another program could share.
  EXPECT_NE(ControllerHolder(fileless.get(), NoSystemTarget)(kFirst, &refusal), nullptr);

  // This machine: the target the platform names, here a lock file that can't be made.
  std::vector<uint16_t> asked;
  auto system = ControllerHolder(nullptr, [&](uint16_t location) {
    asked.push_back(location);
    return ControllerLockTarget{(dir_ / "no-such-folder" / "x.lock").string(), true, false};
  });
  EXPECT_EQ(system(kFirst, &refusal), nullptr);
  EXPECT_EQ(asked, std::vector<uint16_t>{kFirst});
  EXPECT_EQ(refusal.status, "Cannot lock controller 02:00.0");
  EXPECT_EQ(refusal.detail.rfind("Cannot lock controller 02:00.0: ", 0), 0u) << refusal.detail;
}

}  // namespace
}  // namespace ktx
