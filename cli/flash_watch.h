// The session's backend as the flash commands see it: every request is passed on,
// and on the way the SPI engine's command words of one controller are followed, so
// the command knows when the flash is half-written (from a chip erase until the
// read-back) and how many bytes have been read, and can act on a signal before any
// request is made.
#pragma once

#include <cstdint>
#include <functional>

#include "hw/backend.h"

namespace ktx::cli {

class FlashWatch : public Backend {
 public:
  explicit FlashWatch(Backend& inner) : inner_(inner) {}

  // The controller whose engine is followed.
  void Watch(uint32_t bar5);

  bool IsOpen() const override { return inner_.IsOpen(); }
  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override;
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override;
  uintptr_t MapPhysical(PhysMapRecord* record) override;
  bool UnmapPhysical(PhysMapRecord* record) override;
  uint32_t Load32(uintptr_t address) override;
  void Store32(uintptr_t address, uint32_t value) override;

  // Set by a Chip Erase command word, cleared by the next Read Data command word:
  // in between, the flash holds neither the old contents nor the new.
  bool half_written() const { return half_written_; }
  void set_half_written(bool value) { half_written_ = value; }
  // Flash bytes read through Read Data transactions since the last reset.
  uint64_t bytes_read() const { return bytes_read_; }
  void reset_bytes_read() { bytes_read_ = 0; }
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

  // Called before every port write and every map, the points at which no mapping is
  // in flight; it may throw to end the operation.
  std::function<void()> before_request;
  // Called after every data word read, with bytes_read().
  std::function<void(uint64_t)> on_read;

 private:
  Backend& inner_;
  bool watching_ = false;
  uint32_t bar5_ = 0;
  uint32_t physical_ = 0;  // of the mapping the next load or store goes through
  uint32_t command_ = 0;   // the last command word written
  bool half_written_ = false;
  uint64_t bytes_read_ = 0;
  bool request_failed_ = false;
  bool refused_at_once_ = false;
  bool mapped_ = false;  // a mapping was served since the last reset
};

}  // namespace ktx::cli
