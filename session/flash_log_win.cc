/*
 * Writes each flash record as one Windows event: the log registers its source, reports the
 * record's text as an information event on success or an error event otherwise, then deregisters,
 * all through the EventLogCalls seam so tests can stand in for the system calls. A refused source
 * drops the record.
 */
#include "session/flash_log_win.h"

#include <windows.h>

#include <utility>

#include "hw/windows_files.h"

namespace ktx {
namespace {

class SystemEventLogCalls : public EventLogCalls {
 public:
  void* RegisterSource(const std::wstring& source) override {
    return RegisterEventSourceW(nullptr, source.c_str());
  }
  bool Report(void* source, uint16_t type, uint32_t event_id, const std::wstring& text) override {
    // ReportEventW takes an array of strings; this one-entry array matches the count of 1 passed
    // below.
    const wchar_t* strings[] = {text.c_str()};
    return ReportEventW(static_cast<HANDLE>(source), type, 0, event_id, nullptr, 1, 0, strings,
                        nullptr) != FALSE;
  }
  void DeregisterSource(void* source) override { DeregisterEventSource(static_cast<HANDLE>(source)); }
};

class EventLogFlashLog : public FlashLog {
 public:
  explicit EventLogFlashLog(std::unique_ptr<EventLogCalls> calls) : calls_(std::move(calls)) {}

  void Write(const FlashRecord& record) override {
    // Registering on every write means no handle is held between records.
    void* source = calls_->RegisterSource(WidenUtf8(kFlashLogIdent));
    if (source == nullptr) return;
    calls_->Report(source, record.succeeded ? kEventTypeInformation : kEventTypeError,
                   kFlashEventId, WidenUtf8(FlashRecordText(record)));
    // Runs whether or not Report succeeded, so the handle is always released.
    calls_->DeregisterSource(source);
  }

 private:
  std::unique_ptr<EventLogCalls> calls_;
};

}  // namespace

std::unique_ptr<EventLogCalls> MakeEventLogCalls() {
  return std::make_unique<SystemEventLogCalls>();
}

std::unique_ptr<FlashLog> MakeEventLogFlashLog(std::unique_ptr<EventLogCalls> calls) {
  return std::make_unique<EventLogFlashLog>(std::move(calls));
}

std::unique_ptr<FlashLog> MakeSystemFlashLog() { return MakeEventLogFlashLog(MakeEventLogCalls()); }

}  // namespace ktx
