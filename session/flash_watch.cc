/*
 * Each override forwards to the wrapped backend and latches request_failed_ on failure;
 * MapPhysical also records whether a failed map came before anything was served.
 */
#include "session/flash_watch.h"

namespace ktx::session {

bool FlashWatch::PortRead(uint16_t port, uint32_t* value, uint8_t width) {
  const bool ok = BackendWrapper::PortRead(port, value, width);
  if (!ok) request_failed_ = true;
  return ok;
}

bool FlashWatch::PortWrite(uint16_t port, uint32_t value, uint8_t width) {
  const bool ok = BackendWrapper::PortWrite(port, value, width);
  if (!ok) request_failed_ = true;
  return ok;
}

uintptr_t FlashWatch::MapPhysical(PhysMapRecord* record) {
  const uintptr_t mapped = BackendWrapper::MapPhysical(record);
  if (mapped == 0) {
    // Tested before request_failed_ is set, so only a first failure with no mapping served since
    // reset counts as refused at once.
    if (!request_failed_ && !mapped_) refused_at_once_ = true;
    request_failed_ = true;
  } else {
    mapped_ = true;
  }
  return mapped;
}

bool FlashWatch::UnmapPhysical(PhysMapRecord* record) {
  const bool ok = BackendWrapper::UnmapPhysical(record);
  if (!ok) request_failed_ = true;
  return ok;
}

}  // namespace ktx::session
