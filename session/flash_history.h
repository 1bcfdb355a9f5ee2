// The flash log read back: the records of past flash actions on this machine, for
// the history command. On Linux from the systemd journal; Windows has no reader (its
// records are in the Application event log).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/flash_log.h"

namespace ktx {

struct FlashHistoryEntry {
  int64_t realtimeUs = 0;  // when the log took the record: microseconds since 1970, UTC
  FlashRecord record;
};

class FlashHistory {
 public:
  virtual ~FlashHistory() = default;
  // The records of the controller at `controller` ("02:00.0"), or of every controller
  // when it is empty, oldest first. False, with *failure one line saying why, when
  // the log cannot be read.
  virtual bool Read(const std::string& controller, std::vector<FlashHistoryEntry>* entries,
                    std::string* failure) = 0;
};

// This machine's (defined per platform).
std::unique_ptr<FlashHistory> MakeSystemFlashHistory();

// What a test hands the history command instead of the system's.
using FlashHistoryFactory = std::function<std::unique_ptr<FlashHistory>()>;

}  // namespace ktx
