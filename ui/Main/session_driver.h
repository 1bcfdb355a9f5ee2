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
  session::BackendSession* session() { return session_.get(); }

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
    bool LoadKept32(uint32_t physical, uint32_t* value) override {
      return open && inner != nullptr && inner->LoadKept32(physical, value);
    }
    bool StoreKept32(uint32_t physical, uint32_t value) override {
      return open && inner != nullptr && inner->StoreKept32(physical, value);
    }
  };

  std::unique_ptr<session::BackendSession> session_;
  std::string failure_;
  std::string warning_;
  std::string notice_;
  Gate gate_;
};

}  // namespace ktx
