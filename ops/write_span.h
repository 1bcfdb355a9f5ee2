// What a flash action tells its caller around its writes, so that the caller can keep
// the machine from sleeping or shutting down meanwhile.
#pragma once

namespace ktx {

// Begin comes just before the chip erase is sent (before its Write Enable), End once
// the erase (erase) or the programming (update) is over, whatever its outcome, and
// also when an exception leaves the action in between. Neither throws; neither is
// called twice in a row.
class FlashWriteSpan {
 public:
  virtual ~FlashWriteSpan() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
};

}  // namespace ktx
