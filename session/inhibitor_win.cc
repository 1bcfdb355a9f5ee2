/*
 * Keeps a Windows machine awake and its session from ending while the flash is written. Begin asks
 * the thread's execution state to keep the system on and sets a block reason; End removes the
 * reason and then restores the continuous state. writing_ guards both, so repeated calls do
 * nothing, and the destructor calls End so that a span left open is closed.
 */
#include "session/inhibitor_win.h"

#include <windows.h>

#include <utility>

#include "hw/windows_files.h"

namespace ktx {
namespace {

class SystemPowerCalls : public PowerCalls {
 public:
  uint32_t SetExecutionState(uint32_t flags) override { return SetThreadExecutionState(flags); }
};

}  // namespace

std::unique_ptr<PowerCalls> MakePowerCalls() { return std::make_unique<SystemPowerCalls>(); }

WindowsSleepInhibitor::WindowsSleepInhibitor(std::unique_ptr<PowerCalls> calls, InhibitorNote note)
    : calls_(std::move(calls)), note_(std::move(note)) {}

WindowsSleepInhibitor::~WindowsSleepInhibitor() { End(); }

void WindowsSleepInhibitor::Begin() {
  if (writing_) return;
  writing_ = true;
  const bool awake = calls_->SetExecutionState(kEsContinuous | kEsSystemRequired) != 0;
  const bool blocked = calls_->CreateBlockReason(WidenUtf8(kInhibitWhy));
  // A refusal is reported once per inhibitor, through noted_. When both calls fail, the sleep text
  // is the one sent.
  if ((!awake || !blocked) && !noted_ && note_) {
    noted_ = true;
    note_(awake ? "cannot keep the session from ending during the write; going on without"
                : "cannot keep the machine from sleeping during the write; going on without");
  }
}

void WindowsSleepInhibitor::End() {
  if (!writing_) return;
  writing_ = false;
  calls_->DestroyBlockReason();
  calls_->SetExecutionState(kEsContinuous);
}

std::unique_ptr<FlashWriteSpan> MakeSleepInhibitor(const std::string& who, InhibitorNote note) {
  (void)who;  // Windows shows the program's own name beside the reason
  return std::make_unique<WindowsSleepInhibitor>(MakePowerCalls(), std::move(note));
}

}  // namespace ktx
