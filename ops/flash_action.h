// The flash actions: update, compare, erase and backup of one listed controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "flash/spi.h"
#include "ops/write_span.h"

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
  // Update and compare: the image exactly as the caller checked it (LoadHeaderImage),
  // owned by the caller for the length of the action. The file actions program and
  // compare these bytes and never open imagePath, which only names the image in the
  // status texts: what was checked is what is written. Null: no image was loaded, and
  // the action ends with kActionTextSourceMissing.
  const std::vector<uint8_t>* imageBytes = nullptr;
  // Update: after the chip erase, words whose four bytes are all 0xFF (what the erase
  // left) are not programmed; the read-back still compares every byte. The window
  // programs every word; the command line skips them unless told --program-all.
  bool skipErasedWords = false;
  // Told when the writes begin and end; null: nobody is.
  FlashWriteSpan* writeSpan = nullptr;
  // Update: read the flash over the image's length first, and when it already holds
  // the image, erase and write nothing (the action succeeds with
  // kActionTextAlreadyHeld).
  bool skipWhenHeld = false;
};

// What an action has done to the flash so far, kept up to date while it runs so
// that a failure, or an exception that ends the action half-way, can tell the
// operator what the flash holds.
enum class FlashState {
  kUntouched,   // nothing has been written
  kErased,      // the chip erase was sent: erased, partly erased or partly programmed
  kProgrammed,  // every word of the image was programmed; not read back yet
  kDiffers,     // programmed, but the read-back differs from the image
  kDone,        // the update was verified, or the erase completed
};

struct FlashActionReport {
  FlashState flash = FlashState::kUntouched;
  // The system's account of a file failure ("Permission denied"); empty if none.
  std::string reason;
  // Update, erase and backup ask the flash who it is before anything else; `chip`
  // holds the answer once `identifyAsked` is set. Only a Plausible() answer is used.
  bool identifyAsked = false;
  FlashChipId chip;
  // A backup that the chip's size cut short: the bytes copied (0: not cut).
  uint32_t backupCappedTo = 0;
  // A failure after which the operator should hear what the flash holds even though
  // the action does not write it (a backup that found no SPI flash).
  bool showState = false;
  // Update: the words sent to the chip to be programmed.
  uint32_t wordsProgrammed = 0;
  // An update with skipWhenHeld found the image in the flash and wrote nothing.
  bool alreadyHeld = false;
  // The signal the observer's StopRequested named at a safe point, which ended the
  // action there (no status text is set for it); 0: not stopped.
  int interruptedBy = 0;
};

// What the front end hears while an action runs, and its say at the safe points.
class FlashActionObserver {
 public:
  virtual ~FlashActionObserver() = default;
  // The report's flash state, each time the action changes it.
  virtual void StateChanged(FlashState) {}
  // True from the chip erase until the read-back (or the erase's blank check)
  // begins, false again after it, and at the end of the action: in between the
  // flash holds neither the old contents nor the new, and StopRequested is not asked.
  virtual void WritingChanged(bool) {}
  // The bytes of the flash read so far in this action (4 per data word fetched).
  virtual void BytesRead(uint64_t) {}
  // Asked at the safe points outside the writing: between the engine's status polls
  // and data words, before the erase, after the read-back, while a backup file waits
  // on a slow reader. A signal number ends the action there (interruptedBy), 0 goes on.
  virtual int StopRequested() { return 0; }
};

// The line that names a state after a failure or an interruption; empty for kDone.
const char* FlashStateText(FlashState state);
// The state's one-word name, as --json and the system log's record give it
// ("untouched", "erased", "programmed", "differs", "done").
const char* FlashStateToken(FlashState state);
inline constexpr char kFlashStateTextUntouched[] = "The flash is untouched.";
inline constexpr char kFlashStateTextErased[] =
    "The flash is erased or partly written: run update again before rebooting.";
inline constexpr char kFlashStateTextProgrammed[] =
    "The flash is programmed but not verified: run compare.";
inline constexpr char kFlashStateTextDiffers[] =
    "The flash does not hold the image: run update again before rebooting.";

// Three address bytes reach 16 MiB of flash: a longer image cannot be programmed
// whole (its words from 16 MiB on would wrap onto the start of the chip).
constexpr uint32_t kFlashAddressableBytes = 16u * 1024 * 1024;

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
inline constexpr char kActionTextAlreadyHeld[] =
    "The flash already holds this image; nothing was written";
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
inline constexpr char kActionTextSourceTooLarge[] =
    "Source file(%s) is too large: a flash holds at most 16 MiB!\n";
// Proof of each step's effect on the chip.
inline constexpr char kActionTextSourceLargerThanChip[] =
    "Source file(%s) is too large: the flash chip holds %u KB!\n";
inline constexpr char kActionTextIdentifyFailed[] =
    "Error! Read Identification failed, the flash is unchanged!!";
inline constexpr char kActionTextWriteEnableNotLatched[] =
    "Error! Write Enable did not latch, the flash is unchanged!!";
inline constexpr char kActionTextNoSpiFlash[] =
    "Error! Nothing was done: no SPI flash answers at BAR5!!";
inline constexpr char kActionTextBlankCheck[] = "Checking that the flash is blank";
inline constexpr char kActionTextBlankCheckReadFailed[] =
    "Error! Failed to read the flash after the erase!!";
inline constexpr char kActionTextNotBlank[] =
    "Error! Erase failed: the flash is not blank after the erase!!";
inline constexpr char kActionTextBackupReadsDiffer[] =
    "Error! Two reads of the flash differ, no backup written!!";
// Follows kActionTextBackedUp when the chip is smaller than the size asked for.
inline constexpr char kActionTextBackupCapped[] = " (%u KB: the whole flash chip)";

// "flash chip 5E4013 (512 KB)"; for an answer that is not plausible "the flash chip
// was not identified (it answered FFFFFF); the 16 MiB limits apply".
std::string FlashChipText(const FlashChipId& chip);

// Wait limits of the runner, milliseconds.
constexpr uint32_t kActionPresenceWaitMs = 2000;
constexpr uint32_t kUpdatePreEraseWaitMs = 1000;
constexpr uint32_t kErasePreEraseWaitMs = 2000;
constexpr uint32_t kChipEraseWaitMs = 33000;
// A chip erase's limit by chip size: twice the slowest erase a datasheet gives per
// MiB (about 8 s), never below kChipEraseWaitMs.
constexpr uint32_t kChipEraseWaitMsPerMiB = 16000;
uint32_t ChipEraseWaitMs(uint32_t chip_bytes);
// An erase reads this much back (the region the header is searched in) when the chip
// did not say its size, and the whole chip when it did.
constexpr uint32_t kBlankCheckBytes = 1024 * 1024;
constexpr uint32_t kBlankCheckChunk = 64 * 1024;

// Runs one action on controller `index` (an entry of the last listing). Outcomes
// reach the operator through the surface; the result only tells a caller that has
// no window whether the action ended with its success text (true also for
// BackupHeader, which does nothing after the presence check). A second call while
// one runs is refused with a status text. A backup size text that is not a whole
// number throws ConvertError before anything has been allocated or read; the caller
// shows it. Exceptions thrown by the surface or the backend pass through unchanged.
// An image longer than kFlashAddressableBytes is refused before the erase.
// Update, erase and backup ask the flash for its identification first; a plausible
// answer refuses an image larger than the chip, cuts a backup to the chip and sets
// the erase's wait and blank check by the chip's size. An erase is sent only after
// the Write Enable Latch reads 1, and succeeds only when the flash reads back blank;
// a backup is written only when two reads agree.
// `report`, when given, follows the flash's state and keeps the reason of a file
// failure; it stays valid when an exception ends the action. `setup` is what the
// caller hands the runner besides the window's inputs.
struct FlashActionSetup;
bool RunFlashAction(HwAccess& hw, Clock& clock, Surface& surface, ControllerList& list, int index,
                    const FlashActionInputs& inputs, FlashActionReport* report = nullptr);
bool RunFlashAction(HwAccess& hw, Clock& clock, Surface& surface, ControllerList& list, int index,
                    const FlashActionInputs& inputs, FlashActionReport* report,
                    const FlashActionSetup& setup);

struct FlashActionSetup {
  // True while an action runs, kept by the caller for all its actions: the engine's
  // waits let a window handle clicks, and one of them must not start a second action
  // on top of the first, which is refused with a status text. Not owned. Null: the
  // caller starts no action from within one.
  bool* running = nullptr;
  // A runner buffer of more than this many bytes fails to allocate as it would on a
  // machine out of memory.
  size_t bufferLimit = std::numeric_limits<size_t>::max();
  // Told of the action's progress and asked at its safe points; null: nobody is.
  // Not owned.
  FlashActionObserver* observer = nullptr;
};

// What the Run button reads before an action: the low byte of the power-management
// control/status register of the function at `location` (bits 1-0: the power
// state, 3 = D3hot). False when the function has no power-management capability;
// a failed read ends the walk as if there were none, and the walk gives up after
// kMaxCapabilities entries so that a looping list cannot hang the caller.
constexpr int kMaxCapabilities = 48;
bool ReadPowerStatus(HwAccess& hw, uint16_t location, uint8_t* status);

}  // namespace ktx
