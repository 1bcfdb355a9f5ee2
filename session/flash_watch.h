// The session's backend as the flash commands see it: every request is passed on,
// and a failed one is noted, so that the command knows when the backend's account of
// its last failure belongs to what is being done now.
#pragma once

#include <cstdint>

#include "hw/backend.h"

namespace ktx::session {

class FlashWatch : public BackendWrapper {
 public:
  explicit FlashWatch(Backend& inner) : BackendWrapper(&inner) {}

  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override;
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override;
  uintptr_t MapPhysical(PhysMapRecord* record) override;
  bool UnmapPhysical(PhysMapRecord* record) override;
  // An access served from the inner backend's kept mappings counts as a mapping served.
  bool LoadKept32(uint32_t physical, uint32_t* value) override {
    if (!BackendWrapper::LoadKept32(physical, value)) return false;
    mapped_ = true;
    return true;
  }
  bool StoreKept32(uint32_t physical, uint32_t value) override {
    if (!BackendWrapper::StoreKept32(physical, value)) return false;
    mapped_ = true;
    return true;
  }

  // True when a request has failed since the last reset: only then does the
  // backend's account of its last failure belong to what is being done now.
  bool request_failed() const { return request_failed_; }
  // True when a mapping failed before any mapping was served since the last reset:
  // the flash was never asked.
  bool refused_at_once() const { return refused_at_once_; }
  void reset_request_failed() {
    request_failed_ = false;
    refused_at_once_ = false;
    mapped_ = false;
  }

 private:
  bool request_failed_ = false;
  bool refused_at_once_ = false;
  bool mapped_ = false;  // a mapping was served since the last reset
};

}  // namespace ktx::session
