// The window's part of the Windows inhibitor, apart so that only the window's program
// imports the user32 calls.
#include <windows.h>

#include "session/inhibitor_win.h"

namespace ktx {
namespace {

class WindowPowerCalls : public PowerCalls {
 public:
  explicit WindowPowerCalls(HWND window) : window_(window) {}
  uint32_t SetExecutionState(uint32_t flags) override { return SetThreadExecutionState(flags); }
  bool CreateBlockReason(const std::wstring& reason) override {
    return ShutdownBlockReasonCreate(window_, reason.c_str()) != FALSE;
  }
  bool DestroyBlockReason() override { return ShutdownBlockReasonDestroy(window_) != FALSE; }

 private:
  const HWND window_;
};

}  // namespace

std::unique_ptr<PowerCalls> MakeWindowPowerCalls(void* window) {
  return std::make_unique<WindowPowerCalls>(static_cast<HWND>(window));
}

}  // namespace ktx
