// One flash action on one controller, guarded the same way whichever front end asks
// for it. The command line and both windows name the controller by its PCI location
// (never by a list index) and hand over what the operator chose; the run does the rest
// once: it reads what the function at that location is now and refuses one whose
// flash must not be driven, checks the backup file and the image, takes the
// controller's lock, confines the backend to its registers, holds the signals that
// would end the program, keeps the machine awake while the flash is written, prepares
// the controller as Run does (power state, disk rescan), runs the action, accounts for
// its failure and writes the system log's record. The front end shows the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/controller.h"
#include "flash/spi.h"
#include "ops/flash_action.h"
#include "session/controller_lock.h"
#include "session/unfinished.h"

namespace ktx {
class SpiWatcher;
class Surface;
}  // namespace ktx

namespace ktx::session {

class BackendSession;

// What the "Flash Header Ver." and "Flash Contains Option ROM" boxes show for the
// function at one location, and how the read went.
struct FlashHeaderView {
  // The function as its configuration space gave it; `present` false when no function
  // answers there or its configuration could not be read (notRead says which).
  bool present = false;
  ControllerEntry entry;
  // The header reader ran to its end without a failed read: only then are version
  // and optionRom the flash's own.
  bool read = false;
  // What the reader put in the two boxes (also after a failed read: "No Header").
  std::string version;
  std::string optionRom;
  // The status text the reader left (empty if none).
  std::string error;
  // Why the flash was left alone when it was not read: "not a KTX740 (...)", "no
  // usable BAR5 (...)", "no PCI function answers there", "its configuration space
  // cannot be read", "in use by process 1234
  // (ktx740upd)", "cannot lock: ...".
  std::string notRead;
  // The lock that was not had: kBusy (lockHolder: who has it, when known) or kFailed
  // (lockReason); kHeld otherwise.
  LockStatus lock = LockStatus::kHeld;
  std::string lockHolder;
  std::string lockReason;
  // The backend's account of a request that failed while the flash was read.
  std::string reason;
  // That request was the first mapping: the flash was never asked.
  bool refusedAtOnce = false;
  // The flash of a KTX740 that could have been read was not, or not wholly: the
  // controller was in use or could not be locked, or the reader left a status text.
  bool failed = false;
  // Its answer to Read Identification, asked after the header with `identify`
  // (HeaderReadOptions) when the flash answered the reads.
  bool chipAsked = false;
  FlashChipId chip;
  // A signal that asks the program to end and came while the read held the signals
  // (HeaderReadOptions::holdSignals), or 0.
  int signal = 0;
  // The record of an update or erase of this controller that did not finish (a power
  // cut, a crash): `unfinished` is what the operator is told (UnfinishedText), empty
  // when there is none.
  std::string unfinished;
  UnfinishedRecord unfinishedRecord;
};

struct HeaderReadOptions {
  // Take the controller's lock, and confine the backend to its registers, for the
  // length of the read; false when the caller holds them already.
  bool lock = true;
  // Also ask the chip's identification.
  bool identify = false;
  // Hold the signals that would end the program while the flash is read (a window);
  // one that comes meanwhile is the view's `signal` once the read is over.
  bool holdSignals = false;
  // Hears of the reads' safe points and words; its SafePoint may throw to end the read.
  SpiWatcher* watcher = nullptr;
};

// Reads the flash header behind the function at `location`, as it is now: a function
// that is no longer there or whose flash must not be driven (FlashRefusal) is not
// touched (notRead says why). `surface` gets the two flash boxes' texts, the reader's
// status texts and what it prints. The session's backend must be open.
FlashHeaderView ReadFlashHeaderAt(BackendSession& session, uint16_t location, Surface& surface,
                                  const HeaderReadOptions& options = {});

// What a front end asks of one run.
struct FlashRunRequest {
  // The controller, by its PCI location.
  uint16_t location = 0;
  // The action and what the operator gave it. Update and compare act on imageBytes,
  // the image exactly as the front end checked it (LoadHeaderImage); imagePath only
  // names it.
  FlashActionInputs inputs;
  // The image's "Bin Header Ver." as that check showed it, for the record.
  std::string imageVersion;
  // Update: first copy the first backupFirstSizeText KB of the flash into this file;
  // nothing is written when that fails. Empty: no copy.
  std::string backupFirstPath;
  std::string backupFirstSizeText;
  // After an update or erase that reached the flash, read its header again (the
  // windows show what it now holds).
  bool readHeaderAfter = false;
  // The program that acts, as the system log's record and the sleep inhibitor name it
  // ("ktx740upd", "ktx740upd-gui", "ktx740upd_win").
  std::string program;
  // Told when the flash is being written instead of a sleep inhibitor made for the run
  // (SleepInhibitorFor); the Win32 window keeps one of its own for its whole life.
  // Not owned; null: the run makes one.
  FlashWriteSpan* writeSpan = nullptr;
  // The caller's mark of a running action (FlashActionSetup::running). Not owned.
  bool* running = nullptr;
};

enum class FlashRunEnd {
  kDone,         // the action ended with its success text
  kFailed,       // it failed, or the controller was in use or could not be locked
  kRefused,      // nothing was touched: no function there, or one whose flash must not be
                 // driven
  kUsage,        // the request cannot be acted on: a backup that would replace a flash
                 // file of the emulated machine or the image
  kInterrupted,  // a signal ended the run at a safe point (`signal`)
  kDeclined,     // the observer did not confirm the write (ConfirmWrite): nothing was done
};

struct FlashRunResult {
  FlashRunEnd end = FlashRunEnd::kFailed;
  // What the operator is told of the run's end: the action's last status text, or the
  // run's own account of a refusal, a lock not had or an interruption; no line break.
  std::string status;
  // The system's account behind a failure, if any.
  std::string reason;
  // That reason is the backend's refusal of a register request, which is then what
  // went wrong; `neverAsked` when it came before any register was reached.
  bool backendRefused = false;
  bool neverAsked = false;
  // kFailed because the lock was not had: kBusy or kFailed (with lockHolder, reason).
  LockStatus lock = LockStatus::kHeld;
  std::string lockHolder;
  // kUsage: it was the update's first copy (backupFirstPath) that could not be made.
  bool usageOfBackupFirst = false;
  // The action itself ran (after the lock and the preparation, and the update's first
  // copy where there is one); `report` is then its account, else the first copy's or
  // an untouched flash's.
  bool actionRan = false;
  FlashActionReport report;
  // The update's first copy: made, or failed (the update then never started).
  bool backedUpFirst = false;
  bool backupFirstFailed = false;
  // The flash header before an update or erase, read under the lock.
  FlashHeaderView before;
  // ... and after one that reached the flash, with readHeaderAfter.
  FlashHeaderView after;
  // The action's message boxes (the reboot notice), for the front end to show once the
  // run is over and the controller free.
  std::vector<std::string> notices;
  // A signal that asked the program to end: the one that ended the run
  // (kInterrupted), or one that came while the flash was written and takes effect now
  // that the run is over, whatever its end; 0: none.
  int signal = 0;
};

// What a front end hears while a run goes on, besides what the surface shows.
class FlashRunObserver : public FlashActionObserver {
 public:
  // The controller at `location` is locked: from here on the run acts on it.
  virtual void Locked(uint16_t location) { (void)location; }
  // A line for the operator beside the status box: the machine cannot be kept awake,
  // what the disk rescan could not do, a signal that waits for the write to end.
  virtual void Note(const std::string& line) { (void)line; }
  // The flash header before an update or erase, once it has been read.
  virtual void HeaderBefore(const FlashHeaderView& view) { (void)view; }
  // Then, before anything is written: false ends the run there with kDeclined, the
  // flash as it was (the command line asks the operator on a terminal).
  virtual bool ConfirmWrite(const FlashRunRequest& request, const FlashHeaderView& before) {
    (void)request;
    (void)before;
    return true;
  }
  // Around each action of the run (the update's first copy is one of its own), with
  // the bytes its reads are shown against. ActionEnds comes however the action ends.
  virtual void ActionBegins(const FlashActionInputs& inputs, uint64_t read_total) {
    (void)inputs;
    (void)read_total;
  }
  virtual void ActionEnds(const FlashActionInputs& inputs, const FlashActionReport& report) {
    (void)inputs;
    (void)report;
  }
};

// Runs `request` on `session`, whose backend must be open, reporting through
// `surface` (status texts, gauge, pending messages; message boxes are kept for the
// result) and `observer` (may be null). A backup size text that is not a whole number
// throws ConvertError, once recorded; so does an exception of the surface or the
// observer. Never throws Interrupted: a signal ends the run with kInterrupted.
FlashRunResult RunFlash(BackendSession& session, const FlashRunRequest& request, Surface& surface,
                        FlashRunObserver* observer = nullptr);

// The run's own texts.
// "refusing 02:00.0: not a KTX740 (...); nothing was touched"
std::string RefusalText(uint16_t location, const std::string& why);
inline constexpr char kNoFunctionThere[] = "no PCI function answers there";
inline constexpr char kConfigUnreadable[] = "its configuration space cannot be read";
inline constexpr char kNotConfirmed[] = "not confirmed; nothing was done";
inline constexpr char kFlashFileNotWritten[] = "the emulated flash was not written";
// A header read that found a window reading 0 at every register, its identification
// included: no SPI flash answers there, which is not an empty flash.
inline constexpr char kNoSpiFlashText[] = "no SPI flash answers at BAR5";
inline constexpr char kNoSpiFlashBox[] = "No SPI flash";

}  // namespace ktx::session
