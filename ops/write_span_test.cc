// Where an action tells its caller that the writes begin and end, among the commands
// it sends to the flash, and the update that finds its image in the flash already.
#include "ops/write_span.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ops/flash_action.h"
#include "ops/flash_action_testutil.h"

namespace ktx {
namespace {

using namespace flash_action_testutil;  // NOLINT

const std::vector<uint8_t> kImage = Pattern(1000, 13, 1);

// The commands an action sends, named, with the span's Begin and End among them; a
// command sent again right after itself is one entry. The observer hears the writing
// begin and end at the same moments as the span.
class Sequence : public FlashWriteSpan, public FlashActionObserver {
 public:
  // After the tap's fault switches, which it keeps.
  explicit Sequence(Tap& tap) {
    tap.on_access = [this, previous = tap.on_access](const Access& access) {
      if (previous) previous(access);
      if (!access.store || access.physical != kBar5 + kSpiCommand) return;
      switch (access.value) {
        case kSpiCmdReadId:
          Add("id");
          break;
        case kSpiCmdChipErase:
          Add("erase");
          break;
        case kSpiCmdPageProgram:
          Add("program");
          break;
        case kSpiCmdReadData:
          Add("read");
          break;
        default:
          break;  // status reads and write enables
      }
    };
  }
  void Begin() override { Add("begin"); }
  void End() override { Add("end"); }
  void WritingChanged(bool writing) override {
    EXPECT_EQ(events.empty() ? "" : events.back(), writing ? "begin" : "end");
  }

  std::vector<std::string> events;

 private:
  void Add(const std::string& event) {
    if (events.empty() || events.back() != event) events.push_back(event);
  }
};

TEST(FlashWriteSpanTest, TheSpanCoversTheEraseAndTheProgrammingExactly) {
  const std::vector<uint8_t> image_in_flash = FlashImage(kImage, kChipSize);
  struct Case {
    const char* name;
    int action;
    bool skip_when_held;
    std::function<void(Rig&)> arrange;
    std::vector<std::string> events;
    bool succeeds;
    bool holds_image = false;  // the flash holds the image before the action
  };
  const Case cases[] = {
      {"update", UpdateFlash, false, nullptr,
       {"id", "begin", "erase", "program", "end", "read"}, true},
      {"update that may skip, flash differs", UpdateFlash, true, nullptr,
       {"id", "read", "begin", "erase", "program", "end", "read"}, true},
      {"update that may skip, flash holds the image", UpdateFlash, true, nullptr, {"id", "read"},
       true, true},
      {"update that may not skip, flash holds the image", UpdateFlash, false, nullptr,
       {"id", "begin", "erase", "program", "end", "read"}, true, true},
      {"erase", EraseFlash, false, nullptr, {"id", "begin", "erase", "end", "read"}, true},
      {"compare", CompareFlash, false, nullptr, {"read"}, false},
      {"programming stops", UpdateFlash, false,
       [](Rig& r) {
         r.StickWipAfter([](const Tap& tap, const Access& a) {
           return a.Is(kSpiCmdPageProgram, true) && tap.programmed_words == 3;
         });
       },
       {"id", "begin", "erase", "program", "end"}, false},
      {"erase never ends", EraseFlash, false,
       [](Rig& r) {
         r.StickWipAfter([](const Tap&, const Access& a) { return a.Is(kSpiCmdChipErase, true); });
       },
       {"id", "begin", "erase", "end"}, false},
      {"write enable lost", UpdateFlash, false,
       [](Rig& r) {
         r.tap_.lose_store = [](const Access& a) { return a.Is(kSpiCmdWriteEnable, true); };
       },
       {"id"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("span", Rig::DefaultChip(),
            c.holds_image ? image_in_flash : Pattern(kChipSize, 7, 3));
    if (c.arrange) c.arrange(rig);
    Sequence sequence(rig.tap_);
    FlashActionInputs inputs = rig.File(c.action, kImage);
    inputs.writeSpan = &sequence;
    rig.setup_.observer = &sequence;
    inputs.skipWhenHeld = c.skip_when_held;
    rig.Run(inputs);
    EXPECT_EQ(sequence.events, c.events);
    EXPECT_EQ(rig.succeeded_, c.succeeds);
  }
}

TEST(FlashWriteSpanTest, AnUpdateThatFindsItsImageWritesNothing) {
  const std::vector<uint8_t> flash = FlashImage(kImage, kChipSize);
  Rig rig("held", Rig::DefaultChip(), flash);
  FlashActionInputs inputs = rig.Update(kImage);
  inputs.skipWhenHeld = true;
  rig.Run(inputs);
  EXPECT_TRUE(rig.succeeded_);
  EXPECT_TRUE(rig.report_.alreadyHeld);
  EXPECT_EQ(rig.report_.flash, FlashState::kUntouched);
  EXPECT_EQ(rig.surface_.Status(), "The flash already holds this image; nothing was written");
  EXPECT_TRUE(rig.surface_.messages.empty());  // no reboot notice: nothing changed
  EXPECT_EQ(rig.tap_.erases, 0);
  EXPECT_EQ(rig.tap_.programmed_words, 0);
  EXPECT_EQ(rig.chip().contents(), flash);
}

// A flash that cannot be read is neither skipped nor written.
TEST(FlashWriteSpanTest, AFailedFirstReadLeavesTheFlashAlone) {
  Rig rig("held-unread");
  rig.FailDataAfter([](const Tap&, const Access& a) { return a.Is(kSpiCmdReadId, false); });
  FlashActionInputs inputs = rig.Update(kImage);
  inputs.skipWhenHeld = true;
  rig.Run(inputs);
  EXPECT_FALSE(rig.succeeded_);
  EXPECT_FALSE(rig.report_.alreadyHeld);
  EXPECT_EQ(rig.report_.flash, FlashState::kUntouched);
  EXPECT_EQ(rig.surface_.Status(), "Read SPI flash failed");
  EXPECT_EQ(rig.tap_.erases, 0);
  EXPECT_EQ(rig.chip().contents(), rig.before());
}

}  // namespace
}  // namespace ktx
