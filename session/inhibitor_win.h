// The Windows inhibitor: the thread's execution state asks for the system to stay on
// while the flash is written, and a window blocks the end of the session meanwhile
// with a reason the shutdown screen shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/inhibitor.h"

namespace ktx {

// SetThreadExecutionState's flags.
inline constexpr uint32_t kEsContinuous = 0x80000000;     // ES_CONTINUOUS
inline constexpr uint32_t kEsSystemRequired = 0x00000001;  // ES_SYSTEM_REQUIRED

class PowerCalls {
 public:
  virtual ~PowerCalls() = default;
  // SetThreadExecutionState: the previous state, 0 when refused.
  virtual uint32_t SetExecutionState(uint32_t flags) = 0;
  // ShutdownBlockReasonCreate / Destroy on the window, when there is one; the
  // command line's calls have none and do nothing.
  virtual bool CreateBlockReason(const std::wstring& reason) {
    (void)reason;
    return true;
  }
  virtual bool DestroyBlockReason() { return true; }
};

// The calls of a program without a window.
std::unique_ptr<PowerCalls> MakePowerCalls();
// The calls of a program whose window (an HWND) blocks the end of the session
// (session/end_session_block_win.cc, which alone needs user32).
std::unique_ptr<PowerCalls> MakeWindowPowerCalls(void* window);

class WindowsSleepInhibitor : public FlashWriteSpan {
 public:
  WindowsSleepInhibitor(std::unique_ptr<PowerCalls> calls, InhibitorNote note);
  ~WindowsSleepInhibitor() override;

  void Begin() override;
  void End() override;
  // What the window answers WM_QUERYENDSESSION: false while the flash is written.
  bool AllowsEndSession() const { return !writing_; }

 private:
  std::unique_ptr<PowerCalls> calls_;
  InhibitorNote note_;
  bool writing_ = false;
  bool noted_ = false;
};

}  // namespace ktx
