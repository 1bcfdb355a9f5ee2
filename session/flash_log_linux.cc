#include "session/flash_log_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hw/scoped_fd.h"

namespace ktx {
namespace {

class SyslogFlashLog : public FlashLog {
 public:
  explicit SyslogFlashLog(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  void Write(const FlashRecord& record) override {
    sockaddr_un address{};
    if (socket_path_.size() >= sizeof address.sun_path) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    ScopedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    const std::string line =
        SyslogLine(record.succeeded ? kSyslogInfo : kSyslogError, std::time(nullptr),
                   kFlashLogIdent, static_cast<long>(::getpid()), FlashRecordText(record));
    // MSG_DONTWAIT: a stalled log daemon never holds up the tool.
    (void)::sendto(fd.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }

 private:
  const std::string socket_path_;
};

}  // namespace

std::string SyslogLine(int priority, std::time_t when, const std::string& ident, long pid,
                       const std::string& message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  // RFC 3164 pads the day with a space: "Dec  7 09:05:01".
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  char head[96];
  std::snprintf(head, sizeof head, "<%d>%s %s[%ld]: ", priority, stamp, ident.c_str(), pid);
  return head + message;
}

std::unique_ptr<FlashLog> MakeSyslogFlashLog(const std::string& socket_path) {
  return std::make_unique<SyslogFlashLog>(socket_path);
}

std::unique_ptr<FlashLog> MakeSystemFlashLog() { return MakeSyslogFlashLog(kSyslogSocketPath); }

}  // namespace ktx
