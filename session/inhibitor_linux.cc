#include "session/inhibitor_linux.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "session/inhibitor.h"

namespace ktx {
namespace {

class LogindInhibitor : public FlashWriteSpan {
 public:
  LogindInhibitor(std::string who, InhibitorNote note)
      : who_(std::move(who)), note_(std::move(note)) {}
  ~LogindInhibitor() override { End(); }

  void Begin() override {
    std::string reason;
    fd_ = TakeLock(&reason);
    if (fd_ < 0 && !noted_ && note_) {
      noted_ = true;
      note_("cannot keep the machine from sleeping or shutting down during the write (" + reason +
            "); going on without");
    }
  }

  void End() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // The lock's descriptor, or -1 with *reason set.
  int TakeLock(std::string* reason) const {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
      *reason = std::string("no system bus: ") + std::strerror(-r);
      return -1;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int fd = -1;
    r = sd_bus_message_new_method_call(bus, &call, kLogindService, kLogindPath, kLogindManager,
                                       "Inhibit");
    if (r >= 0) r = sd_bus_message_append(call, "ssss", kInhibitWhat, who_.c_str(), kInhibitWhy,
                                          kInhibitMode);
    if (r >= 0) r = sd_bus_call(bus, call, kInhibitTimeoutUs, &error, &reply);
    int lock = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &lock);
    if (r >= 0) {
      // The reply owns `lock`; the copy is the lock from here on.
      fd = ::fcntl(lock, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) r = -errno;
    }
    if (r < 0) {
      *reason = std::string("logind: ") +
                (sd_bus_error_is_set(&error) && error.message != nullptr ? error.message
                                                                      : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return fd;
  }

  const std::string who_;
  const InhibitorNote note_;
  int fd_ = -1;
  bool noted_ = false;
};

}  // namespace

std::unique_ptr<FlashWriteSpan> MakeSleepInhibitor(const std::string& who, InhibitorNote note) {
  return std::make_unique<LogindInhibitor>(who, std::move(note));
}

}  // namespace ktx
