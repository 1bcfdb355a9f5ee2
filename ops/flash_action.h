// The flash actions: update, compare, erase and backup of one listed controller.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Paths are UTF-8.
struct FlashActionInputs {
  int action = UpdateFlash;    // FlashAction; anything else is unknown
  std::string imagePath;       // "Header Bin File"
  std::string backupSizeText;  // size in KB
  std::string backupPath;      // "Backup FileName"
};

// Status and message box texts; %s stands for the image file's path.
inline constexpr char kActionTextNoFlash[] = "Error! No flash or flash is invalid!!";
inline constexpr char kActionTextWaitFailed[] = "Error! Wait wip0 failed!!";
inline constexpr char kActionTextWaitFailedAfterErase[] =
    "Error! Wait wip0 failed after Erase SPI Flash!!";
inline constexpr char kActionTextSourceMissing[] = "Source file(%s) NOT exist!\n";
inline constexpr char kActionTextSourceEmpty[] = "Source file(%s) is empty!\n";
inline constexpr char kActionTextProgramming[] = "programming flash";
inline constexpr char kActionTextUpdateFailed[] = "Update is failed";
inline constexpr char kActionTextReadBackFailed[] = "Read SPI flash failed";
inline constexpr char kActionTextCompareFailed[] = "Comparision is failed";
inline constexpr char kActionTextUpdated[] = "SPI Flash Updated Successfully.";
inline constexpr char kActionTextUpdatedNotice[] =
    "SPI flash updated successfully. Please reboot PC to let the change take effect.";
inline constexpr char kActionTextCompared[] = "Compared SPI Flash successfully";
inline constexpr char kActionTextErased[] = "SPI Flash Erased successfully";
inline constexpr char kActionTextErasedNotice[] =
    "SPI flash erased successfully. Please reboot PC to let the change take effect.";
inline constexpr char kActionTextBackupReadFailed[] = "Error! Failed to read from flash!!";
inline constexpr char kActionTextBackupCreateFailed[] = "Error! Fail to create/open backup file!!";
inline constexpr char kActionTextBackedUp[] = "Backup SPI flash successfully";
inline constexpr char kActionTextUnknown[] = "Error! The flash action is unknown!";
// Failures the window had no text for.
inline constexpr char kActionTextAlreadyRunning[] = "Error! A flash action is already running!!";
inline constexpr char kActionTextNoController[] = "Error! No controller is selected!!";
inline constexpr char kActionTextNoMemory[] = "Error! Not enough memory!!";
inline constexpr char kActionTextSourceUnreadable[] = "Source file(%s) cannot be read!\n";
inline constexpr char kActionTextBackupSizeInvalid[] = "Error! Backup size is invalid!!";
inline constexpr char kActionTextBackupWriteFailed[] = "Error! Fail to write backup file!!";
inline constexpr char kActionTextEraseNotSent[] =
    "Error! Erase command failed, the flash is unchanged!!";

// Wait limits of the runner, milliseconds.
constexpr uint32_t kActionPresenceWaitMs = 2000;
constexpr uint32_t kUpdatePreEraseWaitMs = 1000;
constexpr uint32_t kErasePreEraseWaitMs = 2000;
constexpr uint32_t kChipEraseWaitMs = 33000;

// Runs one action on controller `index` (an entry of the last listing). Outcomes
// reach the operator through the surface; the result only tells a caller that has
// no window whether the action ended with its success text (true also for
// BackupHeader, which does nothing after the presence check). A second call while
// one runs is refused with a status text. A backup size text that is not a whole
// number throws ConvertError before anything has been allocated or read; the caller
// shows it. Exceptions thrown by the surface or the backend pass through unchanged.
bool RunFlashAction(HwAccess& hw, Clock& clock, Surface& surface, ControllerList& list, int index,
                    const FlashActionInputs& inputs);

// True while RunFlashAction runs.
bool FlashActionRunning();

// For tests: while one lives, a runner buffer of more than `max_bytes` fails to
// allocate as it would on a machine out of memory.
class ScopedBufferLimit {
 public:
  explicit ScopedBufferLimit(size_t max_bytes);
  ~ScopedBufferLimit();
  ScopedBufferLimit(const ScopedBufferLimit&) = delete;
  ScopedBufferLimit& operator=(const ScopedBufferLimit&) = delete;

 private:
  size_t previous_;
};

// What the Run button reads before an action: the low byte of the power-management
// control/status register of the function at `location` (bits 1-0: the power
// state, 3 = D3hot). False when the function has no power-management capability;
// a failed read ends the walk as if there were none, and the walk gives up after
// kMaxCapabilities entries so that a looping list cannot hang the caller.
constexpr int kMaxCapabilities = 48;
bool ReadPowerStatus(HwAccess& hw, uint16_t location, uint8_t* status);

}  // namespace ktx
