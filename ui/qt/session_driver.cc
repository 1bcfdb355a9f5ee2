/*
 * Adapts a command-line backend session to the window's Driver. Open either opens the emulated
 * machine or checks that this process can map every KTX740's registers. The Gate handed out by
 * backend() forwards port and mapping requests only between a successful Open and Close. The
 * constructor points the gate at the session's backend, so with no session the gate stays closed
 * and Open fails with the constructor's failure text.
 */
#include "ui/qt/session_driver.h"

#include <unistd.h>

#include <cstdio>

#include "flash/spi.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx::qt {
namespace {

// Compared with the upper 24 bits of the class/revision dword; the low byte holds the revision.
constexpr uint32_t kSataAhciClass = 0x010601;
constexpr uint32_t kBarIoSpace = 0x1;       // bit 0 of a BAR: I/O space
constexpr uint32_t kBarMemoryMask = ~0xFu;  // the address bits of a memory BAR

}  // namespace

SessionDriver::SessionDriver(std::unique_ptr<cli::BackendSession> session, std::string failure,
                             bool root)
    : session_(std::move(session)), failure_(std::move(failure)), root_(root) {
  // Without a session, inner stays null, which keeps Gate::IsOpen false.
  if (session_) gate_.inner = &session_->backend();
}

SessionDriver::~SessionDriver() { Close(); }

bool SessionDriver::Open(uint32_t* error) {
  *error = 0;
  // failure_ still holds the text given to the constructor, which DescribeOpenFailure returns
  // whatever the code.
  if (!session_) return false;
  if (sim::Machine* machine = session_->machine()) {
    machine->Open();
  } else {
    cli::BackendSession& session = *session_;
    if (!ProbeRegisterAccess(
            session.backend(), [&session] { return session.LastError(); }, &failure_))
      return false;
  }
  gate_.open = true;
  return true;
}

void SessionDriver::Close() {
  gate_.open = false;
  if (session_) {
    if (sim::Machine* machine = session_->machine()) machine->Close();
  }
}

std::string SessionDriver::DescribeOpenFailure(uint32_t) { return failure_; }

std::string SessionDriver::Warning() {
  const bool emulated = session_ != nullptr && session_->machine() != nullptr;
  return emulated || root_ ? std::string() : kNotRootWarning;
}

bool SessionDriver::IsRoot() { return geteuid() == 0; }

bool SessionDriver::Gate::PortRead(uint16_t port, uint32_t* value, uint8_t width) {
  return IsOpen() && inner->PortRead(port, value, width);
}
bool SessionDriver::Gate::PortWrite(uint16_t port, uint32_t value, uint8_t width) {
  return IsOpen() && inner->PortWrite(port, value, width);
}
uintptr_t SessionDriver::Gate::MapPhysical(PhysMapRecord* record) {
  return IsOpen() ? inner->MapPhysical(record) : 0;
}
bool SessionDriver::Gate::UnmapPhysical(PhysMapRecord* record) {
  // Unlike the other requests, this one needs no open gate, so a mapping made while open can still
  // be released after Close.
  return inner != nullptr && inner->UnmapPhysical(record);
}

bool ProbeRegisterAccess(Backend& backend, const std::function<std::string()>& last_error,
                         std::string* reason) {
  HwAccess hw(&backend);
  // Every 16-bit location is tried; when no device matches, the loop runs out and the function
  // returns true.
  for (uint32_t walk = 0; walk <= 0xFFFF; ++walk) {
    const uint16_t location = static_cast<uint16_t>(walk);
    uint16_t vendor = 0;
    uint32_t classRevision = 0, bar5 = 0;
    if (!hw.PciReadW(location, kPciVendorId, &vendor) || vendor != MakerVendorId) continue;
    if (!hw.PciReadD(location, kPciClassRevision, &classRevision) ||
        classRevision >> 8 != kSataAhciClass || !hw.PciReadD(location, kPciBar5, &bar5) ||
        (bar5 & kBarIoSpace) != 0 || (bar5 & kBarMemoryMask) == 0)
      continue;
    PhysMapRecord record;
    record.length = 4;
    // The low four bits of a memory BAR are flags, so a BAR5 of 0xFEB0000C maps from 0xFEB00000 +
    // kSpiCommand.
    record.physical = (bar5 & kBarMemoryMask) + kSpiCommand;
    if (backend.MapPhysical(&record) == 0) {
      *reason = last_error();
      // A backend that gives no account of the refusal gets one naming the device's bus, device
      // and function.
      if (reason->empty()) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the registers of the KTX740 at %02X:%02X.%X could not be mapped",
                      LocationBus(location), LocationDevice(location), LocationFunction(location));
        *reason = text;
      }
      return false;
    }
    backend.UnmapPhysical(&record);
  }
  return true;
}

}  // namespace ktx::qt
