/*
 * Holds a logind inhibitor lock over each flash write. Begin calls logind's Inhibit on the system
 * bus, through sd-bus functions looked up in libsystemd at run time, and keeps the returned
 * descriptor; End closes it, which lets the lock go. Each Begin opens and closes its own bus
 * connection, so only the descriptor lives between Begin and End.
 */
#include "session/inhibitor_linux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "session/inhibitor.h"

namespace ktx {
namespace {

// The sd-bus calls the lock needs, from libsystemd loaded at the first write rather
// than linked: linked, every command would pay for loading it (and what it pulls in),
// though only update and erase use it.
struct SdBus {
  decltype(&sd_bus_open_system) open_system = nullptr;
  decltype(&sd_bus_message_new_method_call) new_method_call = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_error_is_set) error_is_set = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
  std::string failure;  // why it could not be loaded; empty once loaded

  // Loaded once for the process; kept to its end.
  static const SdBus& Get() {
    static const SdBus loaded = Load();
    return loaded;
  }

 private:
  static SdBus Load() {
    SdBus bus;
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      bus.failure = std::string("no libsystemd: ") + (why != nullptr ? why : "cannot load it");
      return bus;
    }
    // Stores dlsym's result cast to the slot's own function pointer type; only the first missing
    // symbol names the failure, and any failure makes TakeLock give up before calling a slot.
    const auto find = [&](auto* slot, const char* name) {
      *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(dlsym(library, name));
      if (*slot == nullptr && bus.failure.empty()) {
        bus.failure = std::string("libsystemd has no ") + name;
      }
    };
    find(&bus.open_system, "sd_bus_open_system");
    find(&bus.new_method_call, "sd_bus_message_new_method_call");
    find(&bus.append, "sd_bus_message_append");
    find(&bus.call, "sd_bus_call");
    find(&bus.read, "sd_bus_message_read");
    find(&bus.error_is_set, "sd_bus_error_is_set");
    find(&bus.error_free, "sd_bus_error_free");
    find(&bus.message_unref, "sd_bus_message_unref");
    find(&bus.flush_close_unref, "sd_bus_flush_close_unref");
    return bus;
  }
};

class LogindInhibitor : public FlashWriteSpan {
 public:
  LogindInhibitor(std::string who, InhibitorNote note)
      : who_(std::move(who)), note_(std::move(note)) {}
  ~LogindInhibitor() override { End(); }

  void Begin() override {
    std::string reason;
    fd_ = TakeLock(&reason);
    // Only the first failure is told: noted_ is never reset, so later writes that fail go on
    // without another line.
    if (fd_ < 0 && !noted_ && note_) {
      noted_ = true;
      note_("cannot keep the machine from sleeping or shutting down during the write (" + reason +
            "); going on without");
    }
  }

  void End() override {
    // With no lock held (never begun, or the lock failed) there is nothing to close; resetting to
    // -1 makes a later End, such as the destructor's, do nothing.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // The lock's descriptor, or -1 with *reason set.
  int TakeLock(std::string* reason) const {
    const SdBus& sd = SdBus::Get();
    if (!sd.failure.empty()) {
      *reason = sd.failure;
      return -1;
    }
    sd_bus* bus = nullptr;
    int r = sd.open_system(&bus);
    if (r < 0) {
      *reason = std::string("no system bus: ") + std::strerror(-r);
      return -1;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int fd = -1;
    // Each step runs only while r is still non-negative, so the first failure skips the rest and
    // keeps its code for the reason.
    r = sd.new_method_call(bus, &call, kLogindService, kLogindPath, kLogindManager, "Inhibit");
    if (r >= 0) {
      r = sd.append(call, "ssss", kInhibitWhat, who_.c_str(), kInhibitWhy, kInhibitMode);
    }
    if (r >= 0) r = sd.call(bus, call, kInhibitTimeoutUs, &error, &reply);
    int lock = -1;
    if (r >= 0) r = sd.read(reply, "h", &lock);
    if (r >= 0) {
      // The reply owns `lock`; the copy is the lock from here on.
      fd = ::fcntl(lock, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) r = -errno;
    }
    // Logind's own error message is preferred; otherwise the negated code goes to strerror, since
    // sd-bus returns negative errno values.
    if (r < 0) {
      *reason =
          std::string("logind: ") +
          (sd.error_is_set(&error) && error.message != nullptr ? error.message : std::strerror(-r));
    }
    // Runs on success and failure alike: the bus and both messages are released, leaving only fd
    // open when the lock was taken.
    sd.error_free(&error);
    sd.message_unref(reply);
    sd.message_unref(call);
    sd.flush_close_unref(bus);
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
