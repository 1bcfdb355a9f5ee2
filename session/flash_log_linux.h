// The Linux side of the flash log: a datagram to the syslog socket, as syslog(3)
// sends it, which the journal (or any syslog daemon) picks up.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "session/flash_log.h"

namespace ktx {

inline constexpr char kSyslogSocketPath[] = "/dev/log";
// Facility user (1) times 8 plus the severity.
inline constexpr int kSyslogInfo = 1 * 8 + 6;
inline constexpr int kSyslogError = 1 * 8 + 3;

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE" (RFC 3164), `when` in local time.
std::string SyslogLine(int priority, std::time_t when, const std::string& ident, long pid,
                       const std::string& message);

// A log that sends each record to the datagram socket at `socket_path`; a record the
// socket does not take (no socket, nobody listening, a full queue) is lost quietly.
std::unique_ptr<FlashLog> MakeSyslogFlashLog(const std::string& socket_path);

}  // namespace ktx
