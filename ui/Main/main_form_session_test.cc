// What the window tells the session around a flash action: the span of its writes
// (the sleep inhibitor) and the record of the action (the system log).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/write_span.h"
#include "session/flash_log.h"
#include "session/sha256.h"
#include "ui/Main/main_form.h"
#include "ui/Main/main_form_testutil.h"

namespace ktx {
namespace {

// One object acts as both the flash log and the write span, so a test can check the records and
// the begin/end events in one place.
class Recorder : public FlashLog, public FlashWriteSpan {
 public:
  void Write(const FlashRecord& record) override { records.push_back(record); }
  void Begin() override { events.push_back("begin"); }
  void End() override { events.push_back("end"); }

  std::vector<FlashRecord> records;
  std::vector<std::string> events;
};

class SessionTest : public FormTest {
 protected:
  // RDVersion=1 turns on advanced mode, which keeps the compare and erase radios visible. The span
  // and the log are wired before Start, so the window that Start builds uses them.
  void SetUp() override {
    SetSettings("[KESTREL]\nRDVersion=1\n");
    BuildMachine();
    env.writeSpan = &recorder;
    // Records arrive through the driver's options and are forwarded into the same recorder as the
    // span events.
    driver.options.flashLog = [this](const FlashRecord& record) { recorder.Write(record); };
    env.programName = "ktx740upd-gui";
    Start();
  }

  Recorder recorder;
};

TEST_F(SessionTest, AnUpdateIsSpannedAndRecorded) {
  const std::vector<uint8_t> bytes = HeaderImage(9, 8, 7, 6);
  const std::string image = WriteFile("image.bin", bytes);
  // The version read from flash before the update becomes the record's versionBefore.
  ASSERT_EQ(view.Text(Control::HeaderVerLableEdit), "01.02.10.255");
  view.ClickRadio(Control::RadUpdateFlash);
  // The queued answer is the path the file dialog returns when Load opens it.
  view.dialogAnswers.push_back(image);
  form->LoadBtnClick();
  form->UpdateBtnClick();
  ASSERT_EQ(view.Text(Control::StatusEdit), "SPI Flash Updated Successfully.");

  EXPECT_EQ(recorder.events, (std::vector<std::string>{"begin", "end"}));
  ASSERT_EQ(recorder.records.size(), 1u);
  const FlashRecord& record = recorder.records[0];
  // versionAfter comes from the new image's header (9, 8, 7, 6), and sha256 is the hash of the
  // image's bytes.
  EXPECT_EQ(FlashRecordText(record),
            "action=update controller=02:00.0 result=success versionBefore=01.02.10.255 "
            "versionAfter=09.08.07.06 image=" +
                FlashRecordValue(image) + " sha256=" + Sha256Hex(bytes.data(), bytes.size()) +
                " flashState=done status=\"SPI Flash Updated Successfully.\" "
                "program=ktx740upd-gui");
}

// The window programs an image the flash holds already, as it always has; a compare
// writes nothing and is recorded all the same.
TEST_F(SessionTest, TheWindowWritesAgainAndRecordsACompare) {
  // Snapshot of the flash, used below to show that the compare changed nothing.
  const std::vector<uint8_t> flash = FlashContents(kFirst);
  const std::string image = WriteFile("same.bin", HeaderImage(1, 2, 10, 255));
  view.ClickRadio(Control::RadUpdateFlash);
  view.dialogAnswers.push_back(image);
  form->LoadBtnClick();
  form->UpdateBtnClick();
  EXPECT_EQ(view.Text(Control::StatusEdit), "SPI Flash Updated Successfully.");
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"begin", "end"}));

  view.ClickRadio(Control::RadCompareFlash);
  form->UpdateBtnClick();
  // Still two events: a compare opens no write span, so it adds no begin or end.
  EXPECT_EQ(recorder.events.size(), 2u);
  ASSERT_EQ(recorder.records.size(), 2u);
  EXPECT_EQ(recorder.records[1].action, "compare");
  EXPECT_TRUE(recorder.records[1].succeeded);
  // A compare leaves flashState empty.
  EXPECT_EQ(recorder.records[1].flashState, "");
  EXPECT_EQ(recorder.records[1].status, "Compared SPI Flash successfully");
  EXPECT_EQ(FlashContents(kFirst), flash);
}

}  // namespace
}  // namespace ktx
