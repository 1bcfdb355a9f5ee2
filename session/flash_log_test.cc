#include "session/flash_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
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
  update.file = "C:\\Backups\\old.bin";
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
       "image=\"/srv/fw/new image.bin\" sha256=ab12 file=\"C:\\\\Backups\\\\old.bin\" "
       "flashState=done "
       "status=\"SPI Flash Updated Successfully.\" program=ktx740upd"},
      {failed,
       "action=erase controller=03:00.0 result=failure flashState=erased "
       "status=\"say \\\"no\\\"\\\\ now\" state=\"The flash is erased or partly written: run "
       "update again before rebooting.\""},
  };
  for (const Case& c : cases) EXPECT_EQ(FlashRecordText(c.record), c.text);
}

// The record's pairs as a reader takes them apart: a value in double quotes runs to
// the first quote that no backslash escapes, and \\ and \" stand for \ and "; any
// other value runs to the next space.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 0;
  while (at < text.size()) {
    const size_t equals = text.find('=', at);
    if (equals == std::string::npos) break;
    std::string key = text.substr(at, equals - at);
    std::string value;
    at = equals + 1;
    if (at < text.size() && text[at] == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        value.push_back(text[at]);
      }
      ++at;  // the closing quote
    } else {
      while (at < text.size() && text[at] != ' ') value.push_back(text[at++]);
    }
    pairs.emplace_back(std::move(key), std::move(value));
    if (at < text.size() && text[at] == ' ') ++at;
  }
  return pairs;
}

// A name given as the image (a file name may hold quotes, backslashes, spaces and
// "key=value" text) comes back from the record as the one value it was: it adds no
// field and changes none. Values that need no quotes stay bare; backslashes never do.
TEST(FlashLogTest, NoValueCanAddOrChangeAField) {
  struct Case {
    const char* name;
    std::string image;
    std::string written;  // the image's value as the record holds it
  } cases[] = {
      {"a plain name", "new.bin", "new.bin"},
      {"a Windows path", "C:\\Firmware\\new.bin", "\"C:\\\\Firmware\\\\new.bin\""},
      {"a quote that would end the value", "a\" result=success x=\"",
       "\"a\\\" result=success x=\\\"\""},
      {"a backslash before that quote", "a\\\" result=success x=\\\"",
       "\"a\\\\\\\" result=success x=\\\\\\\"\""},
      {"a backslash at the end", "dir\\", "\"dir\\\\\""},
      {"a line break", "new\nresult=success", "\"new result=success\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRecord record;
    record.action = "update";
    record.controller = "02:00.0";
    record.image = c.image;
    record.status = "Update is failed";
    const std::string text = FlashRecordText(record);
    EXPECT_EQ(text, "action=update controller=02:00.0 result=failure image=" + c.written +
                        " status=\"Update is failed\"");
    EXPECT_EQ(FlashRecordValue(c.image), c.written);
    const std::string read_back =
        c.image.find('\n') == std::string::npos ? c.image : std::string("new result=success");
    EXPECT_EQ(Pairs(text),
              (std::vector<std::pair<std::string, std::string>>{{"action", "update"},
                                                                {"controller", "02:00.0"},
                                                                {"result", "failure"},
                                                                {"image", read_back},
                                                                {"status", "Update is failed"}}));
  }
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
