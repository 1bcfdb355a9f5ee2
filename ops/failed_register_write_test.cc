// A register write that never reached the engine ends every flash action and the
// header read in failure: each register write of a good run is failed in turn, by
// its request number on the emulated machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flash/header.h"
#include "ops/flash_action.h"
#include "ops/flash_action_testutil.h"
#include "sim/image_builder.h"

namespace ktx {
namespace {

using namespace flash_action_testutil;  // NOLINT

FlashActionInputs Skipping(FlashActionInputs inputs) {
  inputs.skipErasedWords = true;
  return inputs;
}

// The smallest chip that names its size: an erase reads all of it back (a chip that
// does not would be read over a whole megabyte).
constexpr uint32_t kSmallChip = 64 * 1024;

// The numbers of the map requests that open a register write (map, store, unmap).
std::vector<size_t> RegisterWrites(const std::vector<sim::Request>& requests) {
  std::vector<size_t> writes;
  for (size_t i = 0; i + 1 < requests.size(); ++i) {
    if (requests[i].kind == sim::Request::kMap && requests[i + 1].kind == sim::Request::kStore) {
      writes.push_back(i);
    }
  }
  return writes;
}

TEST(FailedRegisterWriteTest, NoSuccessIsReported) {
  // A header with version 01.00.02.05 and an option ROM, so the header read goes
  // through every step: the first block, the option ROM's signature, the version.
  const std::vector<uint8_t> header =
      sim::ImageBuilder().Version(1, 0, 2, 5).OptionRom(0x200).Build();
  const std::vector<uint8_t> image = Pattern(64, 13, 1);
  // Words of 0xFF among the data, as the command line's update leaves them.
  std::vector<uint8_t> padded = image;
  std::fill(padded.begin() + 16, padded.begin() + 48, 0xFF);
  const std::vector<uint8_t> header_start(header.begin(), header.begin() + 64);
  sim::ChipOptions chip = Rig::DefaultChip();
  chip.size = kSmallChip;
  chip.erase_us = 1000;  // a few polls, not thousands, per erase

  enum Kind { kAction, kHeader };
  struct Case {
    const char* name;
    Kind kind;
    std::function<FlashActionInputs(Rig&)> inputs;  // actions only
  };
  const Case cases[] = {
      {"erase", kAction,
       [](Rig&) {
         FlashActionInputs in;
         in.action = EraseFlash;
         return in;
       }},
      {"backup", kAction, [](Rig& r) { return r.Backup("1"); }},
      {"compare", kAction, [&](Rig& r) { return r.File(CompareFlash, header_start); }},
      {"update", kAction, [&](Rig& r) { return r.Update(image); }},
      {"update skipping the erased words", kAction,
       [&](Rig& r) { return Skipping(r.Update(padded)); }},
      {"header read", kHeader, nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good run: what success looks like, and where its register writes are.
    Rig good(std::string("good-") + c.name, chip, header);
    good.machine_.set_recording(true);
    std::string shown_version;
    if (c.kind == kAction) {
      good.Run(c.inputs(good));
      ASSERT_TRUE(good.succeeded_) << good.surface_.status;
    } else {
      ShowFlashHeader(good.hw_, good.clock_, good.surface_, good.list_, 0);
      shown_version = good.surface_.Get(Field::kFlashHeaderVersion);
      ASSERT_EQ(shown_version, "01.00.02.05");
      ASSERT_EQ(good.surface_.Get(Field::kFlashHasOptionRom), "Yes");
      ASSERT_EQ(good.surface_.status, "");
    }
    const std::string success = good.surface_.status;
    std::vector<size_t> writes = RegisterWrites(good.machine_.requests());
    ASSERT_GT(writes.size(), 3u);
    // The erase's blank check reads the whole chip: 16,384 address writes, each of
    // which fails the read as the first ones do.
    if (c.name == std::string("erase"))
      writes = SampleAddressWrites(good.machine_.requests(), writes, 1);

    for (const size_t request : writes) {
      SCOPED_TRACE("request " + std::to_string(request) + ": " +
                   good.machine_.requests()[request].ToString());
      Rig rig(std::string("failed-") + c.name, chip, header);
      rig.machine_.FailRequestAt(request);
      if (c.kind == kHeader) {
        ShowFlashHeader(rig.hw_, rig.clock_, rig.surface_, rig.list_, 0);
        // Never a version the flash does not hold, and never without a text saying
        // what went wrong.
        const std::string version = rig.surface_.Get(Field::kFlashHeaderVersion);
        EXPECT_TRUE(version == shown_version || version == kHeaderTextNoHeader ||
                    version == kHeaderTextVersionNotFound)
            << version;
        EXPECT_NE(rig.surface_.status, "");
        continue;
      }
      const FlashActionInputs inputs = c.inputs(rig);
      rig.Run(inputs);
      EXPECT_FALSE(rig.succeeded_);
      EXPECT_NE(rig.surface_.status, success);
      EXPECT_TRUE(rig.surface_.messages.empty()) << "no reboot notice";
      const std::vector<uint8_t> erased(kSmallChip, 0xFF);
      // A chip erase the action gave up waiting for runs to its end, as on a real chip.
      rig.clock_.Advance(chip.erase_us);
      if (inputs.action == EraseFlash) {
        // The erase either ran, or the report says so (it failed).
        EXPECT_TRUE(rig.chip().contents() == erased || rig.chip().contents() == rig.before());
      } else if (inputs.action != UpdateFlash) {
        EXPECT_TRUE(rig.chip().contents() == rig.before());
      }
      if (inputs.action == BackupSpecifiedSize) {
        EXPECT_FALSE(fs::exists(inputs.backupPath));
      }
    }
  }
}

}  // namespace
}  // namespace ktx
