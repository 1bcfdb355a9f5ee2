// A store that is lost on its way to the engine, as a posted write may be, fails no
// register access: only its effect on the chip can show it. Each store of a good run
// is dropped in turn, by its request number on the emulated machine, and no action
// may report a success that the flash (or the backup file) does not bear out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

std::vector<size_t> Stores(const std::vector<sim::Request>& requests) {
  std::vector<size_t> stores;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].kind == sim::Request::kStore) stores.push_back(i);
  }
  return stores;
}

TEST(LostStoreTest, NoActionClaimsWhatTheFlashDoesNotHold) {
  const std::vector<uint8_t> header =
      sim::ImageBuilder().Version(1, 0, 2, 5).OptionRom(0x200).Build();
  const std::vector<uint8_t> image = Pattern(64, 13, 1);
  // Words of 0xFF among the data, as the command line's update leaves them.
  std::vector<uint8_t> padded = image;
  std::fill(padded.begin() + 16, padded.begin() + 48, 0xFF);
  sim::ChipOptions chip = Rig::DefaultChip();  // 64 KiB: identifies itself
  chip.erase_us = 1000;                        // a few polls per erase

  struct Case {
    const char* name;
    std::function<FlashActionInputs(Rig&)> inputs;
  };
  const Case cases[] = {
      {"erase",
       [](Rig&) {
         FlashActionInputs in;
         in.action = EraseFlash;
         return in;
       }},
      {"update", [&](Rig& r) { return r.Update(image); }},
      {"update skipping the erased words", [&](Rig& r) { return Skipping(r.Update(padded)); }},
      {"backup", [](Rig& r) { return r.Backup("1"); }},
  };
  const std::vector<uint8_t> erased(kChipSize, 0xFF);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig good(std::string("good-") + c.name, chip, header);
    good.machine_.set_recording(true);
    good.Run(c.inputs(good));
    ASSERT_TRUE(good.succeeded_) << good.surface_.status;
    std::vector<size_t> stores = Stores(good.machine_.requests());
    ASSERT_GT(stores.size(), 10u);
    // The erase reads the whole chip back: 16,384 address stores, each lost one of
    // which reads the word before again, which an erased chip holds too.
    if (c.name == std::string("erase")) {
      stores = SampleAddressWrites(good.machine_.requests(), stores, 0);
    }

    int successes = 0;
    for (const size_t request : stores) {
      SCOPED_TRACE("request " + std::to_string(request) + ": " +
                   good.machine_.requests()[request].ToString());
      Rig rig(std::string("lost-") + c.name, chip, header);
      rig.machine_.FailRequestAt(request);
      const FlashActionInputs inputs = c.inputs(rig);
      rig.Run(inputs);
      const std::vector<uint8_t>& flash = rig.chip().contents();
      if (rig.succeeded_) {
        ++successes;
        EXPECT_EQ(rig.surface_.status, good.surface_.status);
        if (inputs.action == EraseFlash) {
          EXPECT_TRUE(flash == erased);
        }
        if (inputs.action == UpdateFlash) {
          const std::vector<uint8_t>& sent = inputs.skipErasedWords ? padded : image;
          EXPECT_TRUE(std::equal(sent.begin(), sent.end(), flash.begin()));
        }
        if (inputs.action == BackupSpecifiedSize) {
          EXPECT_TRUE(ReadBytes(inputs.backupPath) ==
                      std::vector<uint8_t>(flash.begin(), flash.begin() + 1024));
        }
        continue;
      }
      EXPECT_NE(rig.surface_.status, good.surface_.status);
      EXPECT_TRUE(rig.surface_.messages.empty()) << "no reboot notice";
      // The state a failure reports is the flash's own.
      if (rig.report_.flash == FlashState::kUntouched) {
        EXPECT_TRUE(flash == rig.before());
      }
      if (inputs.action == BackupSpecifiedSize) {
        EXPECT_FALSE(fs::exists(inputs.backupPath));
        EXPECT_TRUE(flash == rig.before());
      }
    }
    // Most lost stores are only a poll of the status, or a word read again that
    // holds the same bytes: those runs succeed, and rightly.
    EXPECT_GT(successes, 0);
  }
}

}  // namespace
}  // namespace ktx
