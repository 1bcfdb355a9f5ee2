// The window's driver on Linux: the backend session the command-line tool opens
// (cli/backend_factory.h), this machine through sysfs or the emulated machine of
// --simulate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/backend_factory.h"
#include "hw/backend.h"
#include "ui/Main/main_form.h"

namespace ktx::qt {

// What the status box says when the window drives this machine without root, which
// the registers of the controllers need (the desktop entry starts it through pkexec).
constexpr char kNotRootWarning[] = "not root, no controller can be read";

class SessionDriver : public Driver {
 public:
  // `session` null: the backend could not be opened, and `failure` says why. `root`:
  // whether the process runs as root.
  SessionDriver(std::unique_ptr<cli::BackendSession> session, std::string failure,
                bool root = IsRoot());
  ~SessionDriver() override;

  // On this machine, also whether this process may drive the KTX740s present (see
  // ProbeRegisterAccess): a listing without that would show flash headers it could
  // not read. The emulated machine always opens.
  bool Open(uint32_t* error) override;
  void Close() override;
  Backend& backend() override { return gate_; }
  // The reason in the backend's words; Linux has no error code to show.
  std::string DescribeOpenFailure(uint32_t error) override;
  // kNotRootWarning on this machine without root; nothing on the emulated one.
  std::string Warning() override;

  static bool IsRoot();

  cli::BackendSession* session() { return session_.get(); }

 private:
  // Passes every request on while the driver is open; fails them all otherwise.
  class Gate : public Backend {
   public:
    Backend* inner = nullptr;
    bool open = false;
    bool IsOpen() const override { return open && inner != nullptr && inner->IsOpen(); }
    bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override;
    bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override;
    uintptr_t MapPhysical(PhysMapRecord* record) override;
    bool UnmapPhysical(PhysMapRecord* record) override;
    uint32_t Load32(uintptr_t address) override { return inner->Load32(address); }
    void Store32(uintptr_t address, uint32_t value) override { inner->Store32(address, value); }
  };

  std::unique_ptr<cli::BackendSession> session_;
  std::string failure_;
  bool root_;
  Gate gate_;
};

// Whether `backend` may reach the registers of every KTX740 present (the maker's
// vendor ID, class code 010601, a memory BAR5): each one's SPI command register is
// mapped and unmapped, never read or written. False at the first refusal, with
// *reason = `last_error()` (the backend's account of it).
bool ProbeRegisterAccess(Backend& backend, const std::function<std::string()>& last_error,
                         std::string* reason);

}  // namespace ktx::qt
