// What a flash action tells its caller around its writes, so that the caller can keep
// the machine from sleeping or shutting down meanwhile.
#pragma once

namespace ktx {

// Begin comes just before the Chip Erase is sent (once its Write Enable is seen to
// have latched), End once the erase's wait (erase) or the programming (update) is
// over, or when the action ends in between, however it ends: the span the observer
// hears as WritingChanged. Neither throws; neither is called twice in a row.
class FlashWriteSpan {
 public:
  virtual ~FlashWriteSpan() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
};

}  // namespace ktx
