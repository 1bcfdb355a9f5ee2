// The window's driver: a backend session (session/backend_session.h), this machine's
// or the emulated machine of --simulate, opened when the window stands and closed
// when it goes. Both windows use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hw/backend.h"
#include "session/backend_session.h"
#include "ui/Main/main_form.h"

namespace ktx {

class SessionDriver : public Driver {
 public:
  // `made`: what CreateBackend gave; without a session the backend could not be
  // opened, and its error is what every listing shows. `notice`: what the status box
  // says of this machine when the backend has no warning of its own (not root, say);
  // never said on the emulated machine.
  explicit SessionDriver(session::BackendResult made, std::string notice = "");
  ~SessionDriver() override;

  // BackendSession::Start: on this machine also whether this process may drive the
  // KTX740s present. The emulated machine always opens.
  bool Open(uint32_t* error) override;
  void Close() override;
  Backend& backend() override { return gate_; }
  // The reason in the backend's words (its error code in it where it has one).
  std::string DescribeOpenFailure(uint32_t error) override;
  std::string Warning() override;

  // Null when the backend could not be opened.
  session::BackendSession* session() override { return session_.get(); }

 private:
  // Passes every request on while the driver is open; fails them all otherwise.
  class Gate : public BackendWrapper {
   public:
    using BackendWrapper::set_inner;
    bool open = false;
    bool IsOpen() const override { return open && BackendWrapper::IsOpen(); }
    bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override {
      return IsOpen() && BackendWrapper::PortRead(port, value, width);
    }
    bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override {
      return IsOpen() && BackendWrapper::PortWrite(port, value, width);
    }
    uintptr_t MapPhysical(PhysMapRecord* record) override {
      return IsOpen() ? BackendWrapper::MapPhysical(record) : 0;
    }
    bool UnmapPhysical(PhysMapRecord* record) override {
      return inner() != nullptr && BackendWrapper::UnmapPhysical(record);
    }
    bool LoadKept32(uint32_t physical, uint32_t* value) override {
      return open && inner() != nullptr && BackendWrapper::LoadKept32(physical, value);
    }
    bool StoreKept32(uint32_t physical, uint32_t value) override {
      return open && inner() != nullptr && BackendWrapper::StoreKept32(physical, value);
    }
  };

  std::unique_ptr<session::BackendSession> session_;
  std::string failure_;
  std::string warning_;
  std::string notice_;
  Gate gate_;
};

// How a window was asked to run: on the emulated machine of --simulate[=OPTIONS], or
// on this machine's backend.
struct WindowBackendChoice {
  bool simulate = false;
  std::string simulateOptions;  // as --backend sim: takes them
};

// The driver both windows run on. Null when --simulate's options are wrong, with
// *error the line to show ("--simulate: unknown sim option 'x'"): the window is then
// not built. A backend that cannot be opened is no error here: every listing shows
// why (`notice` as SessionDriver takes it).
std::unique_ptr<SessionDriver> MakeWindowDriver(const WindowBackendChoice& choice,
                                                const session::BackendOptions& options,
                                                const std::string& notice, std::string* error);

}  // namespace ktx
