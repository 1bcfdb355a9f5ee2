/*
 * Checks WindowsSleepInhibitor against a fake that records each power call as a line of text and
 * can refuse either the execution state or the block reason. Each case runs two Begin/End spans
 * and compares the whole record and the notes. Another test drops an open inhibitor so that its
 * destructor ends the span, and a last one runs the real calls.
 */
#include "session/inhibitor_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ktx {
namespace {

// Records the calls; `refuse_*` make them fail as a system without them would.
class FakePowerCalls : public PowerCalls {
 public:
  explicit FakePowerCalls(std::vector<std::string>* calls) : calls_(calls) {}
  uint32_t SetExecutionState(uint32_t flags) override {
    char text[48];
    std::snprintf(text, sizeof text, "state %08X", static_cast<unsigned>(flags));
    calls_->push_back(text);
    // Any nonzero previous state counts as granted; 0 is the refusal Begin looks for.
    return refuse_state ? 0 : kEsContinuous;
  }
  bool CreateBlockReason(const std::wstring& reason) override {
    // The wide reason is narrowed unit by unit, which keeps ASCII text as it is.
    calls_->push_back("block " + std::string(reason.begin(), reason.end()));
    return !refuse_block;
  }
  bool DestroyBlockReason() override {
    calls_->push_back("unblock");
    return true;
  }
  bool refuse_state = false;
  bool refuse_block = false;

 private:
  std::vector<std::string>* calls_;
};

TEST(WindowsInhibitorTest, TheWriteKeepsTheSystemOnAndTheSessionFromEnding) {
  struct Case {
    const char* name;
    bool refuse_state;
    bool refuse_block;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"all granted", false, false, {}},
      {"no execution state", true, false,
       {"cannot keep the machine from sleeping during the write; going on without"}},
      {"no block reason", false, true,
       {"cannot keep the session from ending during the write; going on without"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    std::vector<std::string> notes;
    auto power = std::make_unique<FakePowerCalls>(&calls);
    power->refuse_state = c.refuse_state;
    power->refuse_block = c.refuse_block;
    WindowsSleepInhibitor inhibitor(std::move(power),
                                    [&notes](const std::string& line) { notes.push_back(line); });
    EXPECT_TRUE(inhibitor.AllowsEndSession());
    for (int write = 0; write < 2; ++write) {
      inhibitor.Begin();
      // Between Begin and End the window would refuse the end of the session.
      EXPECT_FALSE(inhibitor.AllowsEndSession());
      inhibitor.End();
      EXPECT_TRUE(inhibitor.AllowsEndSession());
    }
    // Both calls are made and undone even when refused: the state with both flags and the reason
    // first, then the reason removed and only the continuous flag left.
    const std::vector<std::string> one_write = {"state 80000001", "block Writing the KTX740 SPI flash",
                                                "unblock", "state 80000000"};
    std::vector<std::string> expected = one_write;
    expected.insert(expected.end(), one_write.begin(), one_write.end());
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(notes, c.notes);  // once, however many writes
  }
}

TEST(WindowsInhibitorTest, AnOpenSpanEndsWithTheInhibitor) {
  std::vector<std::string> calls;
  {
    // A null note is accepted, because Begin checks it before calling.
    WindowsSleepInhibitor inhibitor(std::make_unique<FakePowerCalls>(&calls), nullptr);
    inhibitor.Begin();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"state 80000001",
                                             "block Writing the KTX740 SPI flash", "unblock",
                                             "state 80000000"}));
}

// The command line's real calls under Wine: the state is granted and restored.
TEST(WindowsInhibitorTest, TheSystemsCallsTakeTheState) {
  std::vector<std::string> notes;
  const std::unique_ptr<FlashWriteSpan> inhibitor = MakeSleepInhibitor(
      "ktx740upd", [&notes](const std::string& line) { notes.push_back(line); });
  inhibitor->Begin();
  inhibitor->End();
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace ktx
