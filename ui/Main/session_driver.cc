#include "ui/Main/session_driver.h"

namespace ktx {

SessionDriver::SessionDriver(session::BackendResult made, std::string notice)
    : session_(std::move(made.session)),
      failure_(std::move(made.error)),
      warning_(std::move(made.warning)),
      notice_(std::move(notice)) {
  if (session_) gate_.inner = &session_->backend();
}

SessionDriver::~SessionDriver() { Close(); }

bool SessionDriver::Open(uint32_t* error) {
  *error = 0;
  if (!session_ || !session_->Start(&failure_)) return false;
  gate_.open = true;
  return true;
}

void SessionDriver::Close() {
  gate_.open = false;
  if (session_) session_->Stop();
}

std::string SessionDriver::DescribeOpenFailure(uint32_t) { return failure_; }

std::string SessionDriver::Warning() {
  if (!warning_.empty()) return warning_;
  const bool emulated = session_ != nullptr && session_->emulated();
  return emulated ? std::string() : notice_;
}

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
  return inner != nullptr && inner->UnmapPhysical(record);
}

}  // namespace ktx
