#include "session/flash_log_win.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ktx {
namespace {

class FakeEventLogCalls : public EventLogCalls {
 public:
  explicit FakeEventLogCalls(std::vector<std::string>* calls) : calls_(calls) {}
  void* RegisterSource(const std::wstring& source) override {
    calls_->push_back("register " + std::string(source.begin(), source.end()));
    return refuse ? nullptr : this;
  }
  bool Report(void* source, uint16_t type, uint32_t event_id, const std::wstring& text) override {
    calls_->push_back((source == this ? "report " : "report elsewhere ") + std::to_string(type) +
                      " " + std::to_string(event_id) + " " + std::string(text.begin(), text.end()));
    return true;
  }
  void DeregisterSource(void* source) override {
    calls_->push_back(source == this ? "deregister" : "deregister elsewhere");
  }
  bool refuse = false;

 private:
  std::vector<std::string>* calls_;
};

// The event's text is the record's line; a Windows path in it is quoted, with its
// backslashes doubled, so that Event Viewer shows where each value ends.
TEST(EventLogFlashLogTest, EachRecordIsOneEventOfTheSource) {
  FlashRecord record;
  record.action = "backup";
  record.controller = "02:00.0";
  record.file = "C:\\Backups\\ktx740 02-00-0.bin";
  for (const bool succeeded : {true, false}) {
    record.succeeded = succeeded;
    std::vector<std::string> calls;
    MakeEventLogFlashLog(std::make_unique<FakeEventLogCalls>(&calls))->Write(record);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"register ktx740upd",
                                        std::string("report ") + (succeeded ? "4 1 " : "1 1 ") +
                                            "action=backup controller=02:00.0 result=" +
                                            (succeeded ? "success" : "failure") +
                                            " file=\"C:\\\\Backups\\\\ktx740 02-00-0.bin\"",
                                        "deregister"}));
  }
  // A source the system refuses: the record is lost, nothing else is called.
  std::vector<std::string> calls;
  auto refusing = std::make_unique<FakeEventLogCalls>(&calls);
  refusing->refuse = true;
  MakeEventLogFlashLog(std::move(refusing))->Write(record);
  EXPECT_EQ(calls, std::vector<std::string>{"register ktx740upd"});
}

}  // namespace
}  // namespace ktx
