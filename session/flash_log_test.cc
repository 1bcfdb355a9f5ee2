#include "session/flash_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ktx {
namespace {

TEST(FlashLogTest, TheRecordIsOneLineOfKeysAndValues) {
  FlashRecord update;
  update.program = "ktx740upd";
  update.action = "update";
  update.controller = "02:00.0";
  update.versionBefore = "1.2.3";
  update.versionAfter = "1.2.4";
  update.image = "/srv/fw/new image.bin";
  update.imageSha256 = "ab12";
  update.file = "C:\\Backups\\old.bin";  // backslashes as they are
  update.succeeded = true;
  update.status = "SPI Flash Updated Successfully.";
  update.flashState = "done";

  FlashRecord failed;
  failed.action = "erase";
  failed.controller = "03:00.0";
  failed.status = "say \"no\"\\\nnow";
  failed.flashState = "erased";
  failed.stateLine = "The flash is erased or partly written: run update again before rebooting.";

  struct Case {
    const FlashRecord& record;
    const char* text;
  };
  const Case cases[] = {
      {update,
       "action=update controller=02:00.0 result=success versionBefore=1.2.3 versionAfter=1.2.4 "
       "image=\"/srv/fw/new image.bin\" sha256=ab12 file=C:\\Backups\\old.bin flashState=done "
       "status=\"SPI Flash Updated Successfully.\" program=ktx740upd"},
      {failed,
       "action=erase controller=03:00.0 result=failure flashState=erased "
       "status=\"say \\\"no\\\"\\ now\" state=\"The flash is erased or partly written: run "
       "update again before rebooting.\""},
  };
  for (const Case& c : cases) EXPECT_EQ(FlashRecordText(c.record), c.text);
}

TEST(FlashLogTest, ATestsLogTakesTheRecordsOnEitherMachine) {
  std::vector<std::string> taken;
  const FlashRecordSink sink = [&taken](const FlashRecord& r) { taken.push_back(r.action); };
  FlashRecord record;
  for (const bool emulated : {true, false}) {
    record.action = emulated ? "backup" : "erase";
    const std::unique_ptr<FlashLog> log = FlashLogFor(emulated, sink);
    ASSERT_NE(log, nullptr);
    log->Write(record);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"backup", "erase"}));
  // Without one the emulated machine keeps no record.
  EXPECT_EQ(FlashLogFor(true), nullptr);
}

}  // namespace
}  // namespace ktx
