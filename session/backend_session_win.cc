// The winio backend: this machine through the WinIo driver, installed as a service for
// the length of the session and removed at its end on every way out; a named mutex
// per controller; the disk rescan through diskpart.
//
// Every way out includes those that skip the session's end: a crash (an exception no
// handler took), std::terminate, and the console's close, logoff and shutdown events
// once Windows' time for them is nearly up. For those, handlers installed with the
// first session close the driver as the session's end does (WinIoClose), while a
// session is open. A process that is killed (TerminateProcess, taskkill /f) runs none
// of them: the service then stays until the next run ends.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "flash/spi.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "hw/windows_files.h"
#include "hw/winio.h"
#include "session/backend_session.h"
#include "session/held_signals.h"
#include "session/held_signals_win.h"
#include "session/program_data_win.h"
#include "session/rescan.h"

namespace ktx::session {
namespace {

// The option of --backend winio that loads the driver even from a location others
// than administrators could change (it is then a warning, not a refusal).
constexpr char kAllowUnsafeFolder[] = "allow-unsafe-folder";

// What a confinement keeps mapped from BAR5 on: the SPI engine's registers.
constexpr uint32_t kRegisterWindowBytes = kSpiData + 4;

// True while a session has the driver open: only then does a way out that skips the
// session's end close it.
std::atomic<bool> g_driver_open{false};
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

void CloseDriverOnTheWayOut() {
  if (g_driver_open.exchange(false)) ProcessWinIo().WinIoClose();
}

LONG WINAPI CloseOnCrash(EXCEPTION_POINTERS* exception) {
  CloseDriverOnTheWayOut();
  // Then as without this filter: the one before it, or Windows' own report of the crash.
  return g_previous_filter != nullptr ? g_previous_filter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void CloseOnTerminate() {
  CloseDriverOnTheWayOut();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void InstallWayOutHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_filter = SetUnhandledExceptionFilter(CloseOnCrash);
    g_previous_terminate = std::set_terminate(CloseOnTerminate);
    SetConsoleEndCleanup(CloseDriverOnTheWayOut);
  });
}

// The WinIo client as the session hands it out: a request the driver refuses leaves
// the system's account of it.
class SessionBackend : public BackendWrapper {
 public:
  explicit SessionBackend(WinIoClient& client) : BackendWrapper(&client), client_(client) {}

  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override {
    const bool ok = BackendWrapper::PortRead(port, value, width);
    if (!ok) Refused("read port", port);
    return ok;
  }
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override {
    const bool ok = BackendWrapper::PortWrite(port, value, width);
    if (!ok) Refused("write port", port);
    return ok;
  }
  uintptr_t MapPhysical(PhysMapRecord* record) override {
    const uintptr_t mapped = BackendWrapper::MapPhysical(record);
    if (mapped == 0) Refused("map physical address", static_cast<uint32_t>(record->physical));
    return mapped;
  }
  bool UnmapPhysical(PhysMapRecord* record) override {
    const bool ok = BackendWrapper::UnmapPhysical(record);
    if (!ok) Refused("unmap physical address", static_cast<uint32_t>(record->physical));
    return ok;
  }

  const std::string& last_error() const { return last_error_; }

 private:
  void Refused(const char* what, uint32_t where) {
    const DWORD error = GetLastError();
    char text[64];
    std::snprintf(text, sizeof text, "%s 0x%X", what, where);
    last_error_ = std::string("the WinIo driver could not ") + text + ": " +
                  (client_.IsOpen() ? SystemErrorText(error) : std::string("it is closed"));
  }

  WinIoClient& client_;
  std::string last_error_;
};

class WinIoSession : public BackendSession {
 public:
  explicit WinIoSession(bool keep_register_window)
      : backend_(ProcessWinIo()), keep_register_window_(keep_register_window) {}
  // Stops and removes the service, also when the open failed half-way (a service
  // registered whose driver did not start).
  ~WinIoSession() override { Stop(); }

  // False with *error the system's code of the step that failed.
  bool Open(uint32_t* error) {
    InstallWayOutHandlers();
    if (ProcessWinIo().WinIoOpen()) {
      g_driver_open = true;
      return true;
    }
    *error = GetLastError();
    return false;
  }

  Backend& backend() override { return backend_; }
  Clock& clock() override { return RealClock(); }
  std::string LastError() const override { return backend_.last_error(); }
  // Ctrl+C and the console's other events, noted for the whole session.
  int StopPending() const override { return stops_.pending(); }

  // The driver was loaded when the session was made; a window that closes it has
  // the service stopped and removed then.
  bool Start(std::string*) override { return true; }
  void Stop() override {
    if (closed_) return;
    closed_ = true;
    g_driver_open = false;
    ProcessWinIo().WinIoClose();
  }

  ControllerLockTarget LockTarget(uint16_t location) const override {
    return ControllerMutexTarget(location);
  }
  // In the program data folder, where only administrators may write.
  UnfinishedPlace UnfinishedPlaceOf(uint16_t location) const override {
    const std::string folder = ProgramDataFolder();
    if (folder.empty()) return {};
    char name[32];
    std::snprintf(name, sizeof name, "unfinished-0000-%02x-%02x.%x", LocationBus(location),
                  LocationDevice(location), LocationFunction(location));
    return {folder + "\\ktx740upd\\" + name, true};
  }
  // BAR5 is read now, and its register window mapped once for as long as the returned
  // object lives; a BAR5 that can't be read or is no memory BAR keeps nothing (each
  // word then takes its own map, and fails as it would).
  std::shared_ptr<void> ConfineTo(uint16_t location) override {
    if (!keep_register_window_) return nullptr;
    HwAccess hw(&backend_);
    uint32_t bar5 = 0;
    if (!hw.PciReadD(location, kPciBar5, &bar5) || (bar5 & 1) != 0) return nullptr;
    const uint32_t base = bar5 & ~kPciBarFlagMask;
    if (base == 0 || !ProcessWinIo().KeepMapping(base, kRegisterWindowBytes)) return nullptr;
    return std::shared_ptr<void>(&ProcessWinIo(), [](void* client) {
      static_cast<WinIoClient*>(client)->DropKeptMapping();
    });
  }
  bool SystemRescan() override { return ktx::RescanDisks(); }

 private:
  // First, so that Ctrl+C is noted from before the driver is installed until after it
  // is removed.
  SessionStops stops_;
  SessionBackend backend_;
  const bool keep_register_window_;
  bool closed_ = false;
};

BackendResult CreateWinIo(const std::string& options, const BackendOptions& choices) {
  if (!options.empty() && options != kAllowUnsafeFolder) {
    return BackendUsage("--backend winio: unknown option '" + options + "' (it takes only " +
                        kAllowUnsafeFolder + ")");
  }
  const bool allow_unsafe_folder = options == kAllowUnsafeFolder;
  if (choices.plantingConsent) {
    ProcessWinIo().set_planting_consent(choices.plantingConsent);
  } else {
    ProcessWinIo().set_planting_consent(
        [allow_unsafe_folder](const std::string&) { return allow_unsafe_folder; });
  }
  BackendResult result;
  auto session = std::make_unique<WinIoSession>(choices.keepRegisterWindow);
  uint32_t error = 0;
  const bool opened = session->Open(&error);
  ProcessWinIo().set_planting_consent(nullptr);
  result.warning = ProcessWinIo().planting_warning();
  if (!opened && !ProcessWinIo().refusal().empty()) {
    result.error = ProcessWinIo().refusal();
    result.refused_planting = ProcessWinIo().refused_planting();
    return result;
  }
  if (!opened) {
    result.error = WinIoOpenFailureText(error);
    result.reason = SystemErrorText(error);
    if (error == ERROR_ACCESS_DENIED) result.reason += "; run ktx740upd as an administrator";
    return result;  // the session goes, and with it what the open left registered
  }
  result.session = std::move(session);
  return result;
}

}  // namespace

const char kDefaultBackend[] = "winio";
const char kBackendHelp[] =
    "winio[:allow-unsafe-folder] (this machine, through the WinIo driver; needs an "
    "administrator; allow-unsafe-folder loads the driver even where others than "
    "administrators could replace it) or sim[:OPTIONS] (the emulated machine)";

BackendResult CreateSystemBackend(const std::string& name, const std::string& options,
                                  const BackendOptions& choices, bool* known) {
  *known = name == kDefaultBackend;
  if (!*known) return BackendResult();
  return CreateWinIo(options, choices);
}

}  // namespace ktx::session
