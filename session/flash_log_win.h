// The Windows side of the flash log: one event per record in the Application event
// log, source ktx740upd, through a seam over the three event log calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/flash_log.h"

namespace ktx {

// ReportEventW's types and the one event ID the records carry.
inline constexpr uint16_t kEventTypeError = 0x0001;        // EVENTLOG_ERROR_TYPE
inline constexpr uint16_t kEventTypeInformation = 0x0004;  // EVENTLOG_INFORMATION_TYPE
inline constexpr uint32_t kFlashEventId = 1;

class EventLogCalls {
 public:
  virtual ~EventLogCalls() = default;
  // RegisterEventSourceW on the local machine; null when refused.
  virtual void* RegisterSource(const std::wstring& source) = 0;
  // ReportEventW with one string and no data.
  virtual bool Report(void* source, uint16_t type, uint32_t event_id,
                      const std::wstring& text) = 0;
  // DeregisterEventSource.
  virtual void DeregisterSource(void* source) = 0;
};

// The calls themselves.
std::unique_ptr<EventLogCalls> MakeEventLogCalls();

// A log that reports each record as one event of source kFlashLogIdent; a refused
// source or report loses the record quietly.
std::unique_ptr<FlashLog> MakeEventLogFlashLog(std::unique_ptr<EventLogCalls> calls);

}  // namespace ktx
