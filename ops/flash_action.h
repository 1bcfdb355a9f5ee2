// The flash actions: update, compare, erase and backup of one listed controller.
#pragma once

#include <string>

namespace ktx {

class Clock;
class HwAccess;
class Surface;
struct ControllerList;

// The Tag of each action's radio button.
enum FlashAction {
  UpdateFlash = 0,
  CompareFlash = 1,
  EraseFlash = 2,
  BackupSpecifiedSize = 3,
  BackupHeader = 4,
  BackupOptionROM = 5,
};

// What the runner reads from the window when the action starts, all unchanged.
struct FlashActionInputs {
  int action = UpdateFlash;    // FlashAction; anything else is unknown
  std::string imagePath;       // "Header Bin File"
  std::string backupSizeText;  // size in KB
  std::string backupPath;      // "Backup FileName"
};

// Runs one action on controller `index` (an entry of the last listing). Outcomes
// reach the operator through the surface only. A second call while one runs is
// refused with a status text.
void RunFlashAction(HwAccess& hw, Clock& clock, Surface& surface, ControllerList& list, int index,
                    const FlashActionInputs& inputs);

}  // namespace ktx
