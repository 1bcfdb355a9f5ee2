/*
 * Tests the journal mapping three ways: the exact fields JournalFields writes for a full and a
 * sparse record, the severity for each action and result, and the round trip back through
 * RecordFromJournal. The round trip splits the written fields into a map and hands
 * RecordFromJournal a lookup over that map.
 */
#include "session/flash_journal.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ktx {
namespace {

// Sets every item but stateLine, so a successful update fills all but one row of the field table.
FlashRecord FullUpdate() {
  FlashRecord update;
  update.program = "ktx740upd";
  update.action = "update";
  update.controller = "02:00.0";
  update.versionBefore = "01.00.02.05";
  update.versionAfter = "01.00.03.00";
  update.image = "/srv/fw/new image.bin";
  update.imageSha256 = "ab12";
  update.file = "/root/old.bin";
  update.succeeded = true;
  update.status = "SPI Flash Updated Successfully.";
  update.flashState = "done";
  return update;
}

TEST(FlashJournalTest, EachItemIsAFieldOfItsOwn) {
  FlashRecord failed;
  failed.action = "erase";
  failed.controller = "03:00.0";
  failed.status = "Erase failed.";
  failed.flashState = "erased";
  failed.stateLine = "The flash is erased or partly written: run update again before rebooting.";

  struct Case {
    FlashRecord record;
    std::vector<std::string> fields;
  };
  // The four fixed fields come first, then the table's rows in order. PRIORITY is 5 for the update
  // because it succeeded, and 3 for the erase because succeeded keeps its default of false.
  const Case cases[] = {
      {FullUpdate(),
       {"MESSAGE=" + FlashRecordText(FullUpdate()), "MESSAGE_ID=c48703c6051447cbaba13dd88f5cfd70",
        "PRIORITY=5", "SYSLOG_IDENTIFIER=ktx740upd", "KTX740_ACTION=update",
        "KTX740_CONTROLLER=02:00.0", "KTX740_RESULT=success", "KTX740_VERSION_BEFORE=01.00.02.05",
        "KTX740_VERSION_AFTER=01.00.03.00", "KTX740_IMAGE=/srv/fw/new image.bin",
        "KTX740_IMAGE_SHA256=ab12", "KTX740_FILE=/root/old.bin", "KTX740_FLASH_STATE=done",
        "KTX740_STATUS=SPI Flash Updated Successfully.", "KTX740_PROGRAM=ktx740upd"}},
      // Empty items are left out; the result never is.
      {failed,
       {"MESSAGE=" + FlashRecordText(failed), "MESSAGE_ID=c48703c6051447cbaba13dd88f5cfd70",
        "PRIORITY=3", "SYSLOG_IDENTIFIER=ktx740upd", "KTX740_ACTION=erase",
        "KTX740_CONTROLLER=03:00.0", "KTX740_RESULT=failure", "KTX740_FLASH_STATE=erased",
        "KTX740_STATUS=Erase failed.",
        "KTX740_STATE_LINE=The flash is erased or partly written: run update again before "
        "rebooting."}},
  };
  // Comparing whole vectors also checks order and count; the action names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(JournalFields(c.record), c.fields) << c.record.action;
}

TEST(FlashJournalTest, SeverityFollowsTheResultAndWhetherTheFlashChanged) {
  struct Case {
    const char* action;
    bool succeeded;
    int severity;
  };
  // Only update and erase raise a success to a notice; a failure is an error for any action.
  const Case cases[] = {
      {"update", true, kSeverityNotice}, {"erase", true, kSeverityNotice},
      {"compare", true, kSeverityInfo},  {"backup", true, kSeverityInfo},
      {"update", false, kSeverityError}, {"compare", false, kSeverityError},
  };
  for (const Case& c : cases) {
    FlashRecord record;
    record.action = c.action;
    record.succeeded = c.succeeded;
    EXPECT_EQ(FlashRecordSeverity(record), c.severity) << c.action << " " << c.succeeded;
  }
}

// What the journal holds comes back as the record that was written; an entry of the
// same identifier that names no action is no record.
TEST(FlashJournalTest, TheFieldsGiveTheRecordBack) {
  std::map<std::string, std::string> entry;
  for (const std::string& field : JournalFields(FullUpdate())) {
    // Each field is split at its first '=', so a value holding '=' stays whole.
    entry[field.substr(0, field.find('='))] = field.substr(field.find('=') + 1);
  }
  // Has the same contract as the journal reader: false when the entry has no such field.
  const auto lookup = [&entry](const char* name, std::string* value) {
    const auto found = entry.find(name);
    if (found == entry.end()) return false;
    *value = found->second;
    return true;
  };
  FlashRecord back;
  ASSERT_TRUE(RecordFromJournal(lookup, &back));
  // Comparing the texts checks every non-empty item at once.
  EXPECT_EQ(FlashRecordText(back), FlashRecordText(FullUpdate()));
  EXPECT_TRUE(back.succeeded);

  // Without KTX740_ACTION the entry is no record, and the earlier contents of the output must
  // survive the failed read.
  entry.erase("KTX740_ACTION");
  FlashRecord untouched;
  untouched.action = "kept";
  EXPECT_FALSE(RecordFromJournal(lookup, &untouched));
  EXPECT_EQ(untouched.action, "kept");
}

}  // namespace
}  // namespace ktx
