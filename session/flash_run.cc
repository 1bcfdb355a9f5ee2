#include "session/flash_run.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "flash/header.h"
#include "flash/number_text.h"
#include "flash/surface.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "ops/run_preparation.h"
#include "session/backend_session.h"
#include "session/flash_log.h"
#include "session/flash_watch.h"
#include "session/held_signals.h"
#include "session/inhibitor.h"
#include "session/quiet_surface.h"
#include "session/sha256.h"

namespace ktx::session {
namespace {

std::string FormatPath(const char* format, const std::string& path) {
  std::string text = format;
  const size_t slot = text.find("%s");
  if (slot != std::string::npos) text.replace(slot, 2, path);
  return WithoutLineBreak(text);
}

bool WritesFlash(int action) { return action == UpdateFlash || action == EraseFlash; }

// Passes everything on to another surface.
class ForwardingSurface : public Surface {
 public:
  explicit ForwardingSurface(Surface& inner) : inner_(inner) {}

  void SetStatus(const std::string& text) override { inner_.SetStatus(text); }
  std::string Status() override { return inner_.Status(); }
  void SetGaugeRange(int minimum, int maximum) override { inner_.SetGaugeRange(minimum, maximum); }
  void SetGauge(int position) override { inner_.SetGauge(position); }
  void ShowMessage(const std::string& text) override { inner_.ShowMessage(text); }
  void ShowMessageDialog(const std::string& text) override { inner_.ShowMessageDialog(text); }
  void ProcessMessages() override { inner_.ProcessMessages(); }
  void SetField(Field field, const std::string& text) override { inner_.SetField(field, text); }
  void SetRunEnabled(bool enabled) override { inner_.SetRunEnabled(enabled); }
  void ClearControllers() override { inner_.ClearControllers(); }
  void AddController(const std::string& label) override { inner_.AddController(label); }
  void SelectController(int index) override { inner_.SelectController(index); }
  FilterTexts Filters() override { return inner_.Filters(); }
  void Print(const std::string& text) override { inner_.Print(text); }

 private:
  Surface& inner_;
};

// The front end's surface during a run, but for the action's message boxes, which
// the run keeps for the front end to show once it is over, and the pending-message
// points, where the run looks at the signals first.
class RunSurface : public ForwardingSurface {
 public:
  RunSurface(Surface& inner, std::function<void()> poll)
      : ForwardingSurface(inner), poll_(std::move(poll)) {}

  void ShowMessageDialog(const std::string& text) override { notices.push_back(text); }
  void ProcessMessages() override {
    poll_();
    ForwardingSurface::ProcessMessages();
  }

  std::vector<std::string> notices;

 private:
  std::function<void()> poll_;
};

// The front end's surface during a header read, noting what the reader puts in the
// flash boxes and the status box.
class HeaderTap : public ForwardingSurface {
 public:
  using ForwardingSurface::ForwardingSurface;

  void SetStatus(const std::string& text) override {
    status = text;
    ForwardingSurface::SetStatus(text);
  }
  void SetField(Field field, const std::string& text) override {
    if (field == Field::kFlashHeaderVersion) version = text;
    if (field == Field::kFlashHasOptionRom) optionRom = text;
    ForwardingSurface::SetField(field, text);
  }

  std::string status;  // the last status text of the read; empty if it set none
  std::string version;
  std::string optionRom;
};

// The header read itself, once the function is known to be a KTX740 and, when the
// caller asked for it, locked.
void ReadHeader(BackendSession& session, const ControllerEntry& entry, Surface& surface,
                SpiWatcher* watcher, bool identify, FlashHeaderView* view) {
  FlashWatch watch(session.backend());
  HwAccess hw(&watch);
  ControllerList list;
  list.entries[0] = entry;
  list.count = 1;
  HeaderTap tap(surface);
  ShowFlashHeader(hw, session.clock(), tap, list, 0, watcher);
  view->version = tap.version;
  view->optionRom = tap.optionRom;
  view->error = WithoutLineBreak(tap.status);
  view->failed = !view->error.empty();
  if (watch.request_failed()) {
    view->reason = session.LastError();
    view->refusedAtOnce = watch.refused_at_once();
  }
  // A reader that stopped on a failed read leaves "No Header" in its boxes, as the
  // window shows it; a flash not wholly read is never taken for an empty one.
  view->read = !view->failed;
  // Nor is a window with no SPI flash behind it: its status, its identification and
  // its data all read 0, where an erased chip reads 0xFF.
  if (view->read && view->version == kHeaderTextNoHeader) {
    SpiController spi(hw, session.clock(), tap, entry);
    FlashChipId id;
    uint8_t first[16] = {};
    const bool silent = spi.spi_read_status() == 0 && spi.spi_read_id(&id) &&
                        (id.word & 0x00FFFFFFu) == 0 && spi.spi_read(first, sizeof first, 0) == 1 &&
                        std::all_of(first, first + sizeof first, [](uint8_t b) { return b == 0; });
    if (silent) {
      view->read = false;
      view->failed = true;
      view->error = kNoSpiFlashText;
      view->version = kNoSpiFlashBox;
      view->optionRom.clear();
      tap.SetField(Field::kFlashHeaderVersion, view->version);
      tap.SetField(Field::kFlashHasOptionRom, "");
      view->chipAsked = identify;
      view->chip = id;
      return;
    }
  }
  // The chip's identification, where the flash answers requests at all.
  if (identify && !watch.request_failed()) {
    if (watcher != nullptr) watcher->SafePoint();
    SpiController spi(hw, session.clock(), tap, entry);
    view->chipAsked = spi.spi_read_id(&view->chip);
  }
}

}  // namespace

std::string RefusalText(uint16_t location, const std::string& why) {
  return "refusing " + LocationText(location) + ": " + why + "; nothing was touched";
}

FlashHeaderView ReadFlashHeaderAt(BackendSession& session, uint16_t location, Surface& surface,
                                  const HeaderReadOptions& options) {
  FlashHeaderView view;
  {
    HwAccess hw(&session.backend());
    if (!ReadControllerEntry(hw, location, &view.entry)) {
      view.notRead = kConfigUnreadable;
    } else if (!FunctionPresent(view.entry)) {
      view.notRead = kNoFunctionThere;
    } else {
      view.present = true;
      view.notRead = FlashRefusal(view.entry);
    }
  }
  if (!view.notRead.empty()) return view;

  std::unique_ptr<HeldSignals> held;
  if (options.holdSignals) held = std::make_unique<HeldSignals>();
  LockAttempt attempt;
  std::shared_ptr<void> confined;
  if (options.lock) {
    attempt = session.Lock(location);
    view.lock = attempt.status;
    if (attempt.status == LockStatus::kBusy) {
      view.lockHolder = attempt.holder;
      view.notRead =
          "in use by " + (attempt.holder.empty() ? std::string("another process") : attempt.holder);
    }
    if (attempt.status == LockStatus::kFailed) {
      view.lockReason = attempt.reason;
      view.notRead = "cannot lock: " + attempt.reason;
    }
    if (attempt.status == LockStatus::kHeld) confined = session.ConfineTo(location);
  }
  if (view.notRead.empty()) {
    ReadHeader(session, view.entry, surface, options.watcher, options.identify, &view);
  } else {
    view.failed = true;
  }
  if (ReadUnfinished(session.UnfinishedPlaceOf(location), &view.unfinishedRecord)) {
    view.unfinished = UnfinishedText(view.unfinishedRecord);
  }
  if (held) view.signal = held->pending();
  return view;
}

namespace {

// One run, from the first look at the function to the record.
class Run : public FlashActionObserver {
 public:
  Run(BackendSession& session, const FlashRunRequest& request, Surface& surface,
      FlashRunObserver* observer, FlashRunResult& result)
      : session_(session),
        request_(request),
        observer_(observer),
        result_(result),
        surface_(surface, [this] { Poll(); }),
        watch_(session.backend()),
        hw_(&watch_) {}

  void Go() {
    try {
      Act();
    } catch (const Interrupted& e) {
      result_.end = FlashRunEnd::kInterrupted;
      result_.signal = e.signal_number();
      result_.status = e.what();
      result_.reason.clear();
    } catch (const ConvertError& e) {
      result_.end = FlashRunEnd::kUsage;
      result_.status = e.what();
      Finish();
      throw;
    } catch (...) {
      result_.end = FlashRunEnd::kFailed;
      result_.status = WithoutLineBreak(surface_.Status());
      Finish();
      throw;
    }
    Finish();
  }

 private:
  // FlashActionObserver: the front end hears what the action tells; the action is asked
  // to stop for a signal that the run holds.
  void StateChanged(FlashState state) override {
    if (observer_ != nullptr) observer_->StateChanged(state);
  }
  void WritingChanged(bool writing) override {
    writing_ = writing;
    // Just before the Chip Erase: from here until the flash is proven, a cut leaves a
    // record that the next listing tells of.
    if (writing && !remembered_) Remember();
    if (observer_ != nullptr) observer_->WritingChanged(writing);
  }
  void BytesRead(uint64_t bytes) override {
    if (observer_ != nullptr) observer_->BytesRead(bytes);
  }
  int StopRequested() override { return Pending(); }

  // The signal that asks the program to end: held since the lock was taken, or noted
  // by the session before.
  int Pending() const {
    const int held = held_ ? held_->pending() : 0;
    return held != 0 ? held : session_.StopPending();
  }

  // Every pending-message point: outside an action a signal ends the run here; within
  // one the action ends itself at its next safe point; while the flash is written the
  // operator hears, once, that the signal waits.
  void Poll() {
    const int signal_number = Pending();
    if (signal_number == 0) return;
    if (!writing_) {
      if (!acting_) throw Interrupted(signal_number);
      return;
    }
    if (waiting_noted_) return;
    waiting_noted_ = true;
    Note(std::string(HeldSignals::Name(signal_number)) +
         " received; finishing the flash write first");
  }

  void Note(const std::string& line) {
    if (observer_ != nullptr) observer_->Note(line);
  }

  // The record of this update or erase, kept until it ends well.
  void Remember() {
    remembered_ = true;
    UnfinishedRecord record;
    record.action = inputs().action == UpdateFlash ? "update" : "erase";
    record.controller = LocationText(request_.location);
    if (inputs().action == UpdateFlash) {
      record.version = request_.imageVersion;
      if (inputs().imageBytes != nullptr) {
        record.sha256 = Sha256Hex(inputs().imageBytes->data(), inputs().imageBytes->size());
      }
    }
    record.program = request_.program;
    std::string error;
    if (!WriteUnfinished(session_.UnfinishedPlaceOf(request_.location), record, &error)) {
      Note("cannot keep a record of the " + record.action + " until it ends well: " + error);
    }
  }

  void Fail(FlashRunEnd end, const std::string& status, const std::string& reason = "") {
    result_.end = end;
    result_.status = status;
    result_.reason = reason;
  }

  const FlashActionInputs& inputs() const { return request_.inputs; }
  bool file_action() const {
    return inputs().action == UpdateFlash || inputs().action == CompareFlash;
  }

  void Act() {
    const uint16_t location = request_.location;
    // What is at the location now: the listing the operator chose from may be old.
    if (!ReadControllerEntry(hw_, location, &entry_)) {
      Fail(FlashRunEnd::kRefused, RefusalText(location, kConfigUnreadable));
      return;
    }
    if (!FunctionPresent(entry_)) {
      Fail(FlashRunEnd::kRefused, RefusalText(location, kNoFunctionThere));
      return;
    }
    const std::string refusal = FlashRefusal(entry_);
    if (!refusal.empty()) {
      Fail(FlashRunEnd::kRefused, RefusalText(location, refusal));
      return;
    }
    if (!CheckFiles()) return;

    // The controller is this process's from here to the end of the run; another one's
    // action or listing waits for nothing and touches nothing.
    LockAttempt lock = session_.Lock(location);
    if (lock.status != LockStatus::kHeld) {
      result_.lock = lock.status;
      result_.lockHolder = lock.holder;
      if (lock.status == LockStatus::kBusy) {
        Fail(FlashRunEnd::kFailed,
             "controller " + LocationText(location) + " is in use by " +
                 (lock.holder.empty() ? std::string("another process") : lock.holder) +
                 "; nothing was done");
      } else {
        Fail(FlashRunEnd::kFailed, "cannot lock controller " + LocationText(location), lock.reason);
      }
      return;
    }
    // Its registers alone, from here to the end of the run.
    const std::shared_ptr<void> confined = session_.ConfineTo(location);
    // From here on the system log hears of the run, whatever its end.
    recorded_ = true;
    if (observer_ != nullptr) observer_->Locked(location);

    // Keeps the machine awake while the flash is written.
    std::unique_ptr<FlashWriteSpan> own_span;
    FlashWriteSpan* span = request_.writeSpan;
    if (span == nullptr) {
      own_span = SleepInhibitorFor(
          !session_.TakesSleepInhibitor(), request_.program,
          [this](const std::string& line) { Note(line); }, session_.options().inhibitor);
      span = own_span.get();
    }
    // From here on the signals that would end the program are held: they end the run
    // at its next safe point, unless the flash is being written; then they wait until
    // it no longer is. The lock outlives them.
    held_ = std::make_unique<HeldSignals>();
    struct Unhold {
      std::unique_ptr<HeldSignals>& held;
      ~Unhold() { held.reset(); }
    } unhold{held_};

    Poll();
    if (WritesFlash(inputs().action)) {
      HeaderReadOptions options;
      options.lock = false;
      options.watcher = &safe_points_;
      QuietSurface quiet;
      result_.before = ReadFlashHeaderAt(session_, location, quiet, options);
      if (!quiet.printed_text().empty()) surface_.Print(quiet.printed_text());
      if (observer_ != nullptr) observer_->HeaderBefore(result_.before);
      if (observer_ != nullptr && !observer_->ConfirmWrite(request_, result_.before)) {
        // A signal that came while the operator was asked is the answer.
        Poll();
        Fail(FlashRunEnd::kDeclined, kNotConfirmed);
        recorded_ = false;  // nothing was done: nothing to record
        return;
      }
    }

    Poll();
    // What Run does before the action: the power state, and in D3hot the disk rescan.
    if (PrepareRun(hw_, surface_, location, [this] { session_.RescanDisks(); })) {
      // The window goes on whatever the rescan did; the operator hears what it could
      // not do.
      const std::string note = session_.RescanNote();
      if (!note.empty()) Note(note);
    }
    Poll();

    if (!request_.backupFirstPath.empty() && inputs().action == UpdateFlash) {
      FlashActionInputs backup;
      backup.action = BackupSpecifiedSize;
      backup.backupSizeText = request_.backupFirstSizeText;
      backup.backupPath = request_.backupFirstPath;
      if (!RunAction(backup, BackupBytes(request_.backupFirstSizeText))) {
        result_.backupFirstFailed = true;
        // Nothing was written: the copy comes before the update.
        result_.report.flash = FlashState::kUntouched;
        return;
      }
      result_.backedUpFirst = true;
    }

    FlashActionInputs action = inputs();
    action.writeSpan = span;
    const uint64_t read_total = file_action() && action.imageBytes != nullptr
                                    ? action.imageBytes->size()
                                    : BackupBytes(action.backupSizeText);
    result_.actionRan = true;
    const bool ok = RunAction(action, read_total);
    // Proven: the read-back matched (or the flash held the image already), or the
    // erase left it blank. An earlier run's record goes too.
    if (WritesFlash(action.action) &&
        (result_.report.flash == FlashState::kDone || result_.report.alreadyHeld) &&
        result_.status != kFlashFileNotWritten) {
      RemoveUnfinished(session_.UnfinishedPlaceOf(location));
    }
    if (request_.readHeaderAfter && WritesFlash(action.action) &&
        result_.report.flash != FlashState::kUntouched) {
      HeaderReadOptions options;
      options.lock = false;
      QuietSurface quiet;
      result_.after = ReadFlashHeaderAt(session_, location, quiet, options);
      if (!quiet.printed_text().empty()) surface_.Print(quiet.printed_text());
    }
    (void)ok;
    // A signal held while the flash was written takes effect now.
    result_.signal = Pending();
  }

  // The backup file and the image, before anything is touched.
  bool CheckFiles() {
    const auto flash_file = [this](const std::string& path, bool first) {
      if (path.empty() || !session_.IsFlashFile(path)) return false;
      // Any flash file of the emulated machine, by whatever name: the backup's rename
      // would put the backup in its place, and the action would go on in the old one.
      Fail(FlashRunEnd::kUsage, "'" + path +
                                    "' is a flash file of the emulated machine; the backup would "
                                    "replace it");
      result_.usageOfBackupFirst = first;
      return true;
    };
    if (inputs().action == BackupSpecifiedSize && flash_file(inputs().backupPath, false))
      return false;
    if (inputs().action == UpdateFlash && flash_file(request_.backupFirstPath, true)) return false;
    if (inputs().action == UpdateFlash && !request_.backupFirstPath.empty() &&
        SameFile(request_.backupFirstPath, inputs().imagePath)) {
      Fail(FlashRunEnd::kUsage,
           "'" + request_.backupFirstPath + "' is the image itself; the backup would replace it");
      result_.usageOfBackupFirst = true;
      return false;
    }
    if (!file_action()) return true;
    if (inputs().imageBytes == nullptr) {
      Fail(FlashRunEnd::kFailed, FormatPath(kActionTextSourceMissing, inputs().imagePath));
      return false;
    }
    // Refused here, as the runner would refuse it, before a controller in D3hot has
    // the disks rescanned for nothing.
    if (inputs().imageBytes->size() > kFlashAddressableBytes) {
      Fail(FlashRunEnd::kFailed, FormatPath(kActionTextSourceTooLarge, inputs().imagePath));
      return false;
    }
    return true;
  }

  static uint64_t BackupBytes(const std::string& size_text) {
    int32_t kilobytes = 0;
    return TryStrToInt(size_text, &kilobytes) && kilobytes > 0
               ? static_cast<uint64_t>(kilobytes) * 1024
               : 0;
  }

  // One action as Run does it after its power check; false when it did not end with
  // its success text (the result says why). An action a signal ended throws
  // Interrupted.
  bool RunAction(const FlashActionInputs& inputs, uint64_t read_total) {
    watch_.reset_request_failed();
    surface_.SetGaugeRange(0, 100);
    surface_.SetGauge(0);
    FlashActionSetup setup;
    setup.running = request_.running;
    setup.observer = this;
    ControllerList list;
    list.entries[0] = entry_;
    list.count = 1;
    if (observer_ != nullptr) observer_->ActionBegins(inputs, read_total);
    acting_ = true;
    struct Ends {
      Run& run;
      const FlashActionInputs& inputs;
      ~Ends() {
        run.acting_ = false;
        run.writing_ = false;
        if (run.observer_ != nullptr) run.observer_->ActionEnds(inputs, run.result_.report);
      }
    };
    bool ok = false;
    {
      Ends ends{*this, inputs};
      ok = RunFlashAction(hw_, session_.clock(), surface_, list, 0, inputs, &result_.report, setup);
    }
    result_.notices.insert(result_.notices.end(), surface_.notices.begin(), surface_.notices.end());
    surface_.notices.clear();
    if (result_.report.interruptedBy != 0) throw Interrupted(result_.report.interruptedBy);

    // The emulated chip took the bytes, its file may not have: what the file holds is
    // then whatever part reached it.
    const std::string file_error = session_.FlashFileError(request_.location);
    if (!file_error.empty()) {
      if (result_.report.flash != FlashState::kUntouched) {
        result_.report.flash = FlashState::kErased;
      }
      result_.notices.clear();
      Fail(FlashRunEnd::kFailed, kFlashFileNotWritten, file_error);
      return false;
    }
    if (!ok) {
      std::string reason = result_.report.reason;
      const bool refused = reason.empty() && watch_.request_failed();
      if (refused) reason = session_.LastError();
      Fail(FlashRunEnd::kFailed, WithoutLineBreak(surface_.Status()), reason);
      result_.backendRefused = refused && !reason.empty();
      result_.neverAsked = watch_.refused_at_once();
      return false;
    }
    Fail(FlashRunEnd::kDone, WithoutLineBreak(surface_.Status()));
    return true;
  }

  // The system log's record, once the controller was locked.
  void Finish() {
    if (!recorded_) return;
    recorded_ = false;
    const std::unique_ptr<FlashLog> log =
        FlashLogFor(session_.emulated(), session_.options().flashLog);
    if (!log) return;
    const bool succeeded = result_.end == FlashRunEnd::kDone && result_.signal == 0;
    FlashRecord record;
    const std::string before = result_.before.read ? result_.before.version : std::string();
    if (!DescribeFlashAction(inputs(), result_.report, succeeded, request_.location, before,
                             request_.imageVersion, &record)) {
      return;
    }
    record.program = request_.program;
    if (!request_.backupFirstPath.empty()) record.file = request_.backupFirstPath;
    record.status = result_.status;
    if (result_.end == FlashRunEnd::kDone && result_.signal != 0) {
      record.status = std::string("interrupted by ") + HeldSignals::Name(result_.signal);
    }
    if (!result_.reason.empty()) record.status += ": " + result_.reason;
    if (result_.report.showState) record.flashState = FlashStateToken(result_.report);
    log->Write(record);
  }

  // The safe points of the header read before the action.
  class SafePoints : public SpiWatcher {
   public:
    explicit SafePoints(Run& run) : run_(run) {}
    void SafePoint() override { run_.Poll(); }

   private:
    Run& run_;
  };

  BackendSession& session_;
  const FlashRunRequest& request_;
  FlashRunObserver* observer_;
  FlashRunResult& result_;
  RunSurface surface_;
  FlashWatch watch_;
  HwAccess hw_;
  ControllerEntry entry_;
  std::unique_ptr<HeldSignals> held_;
  SafePoints safe_points_{*this};
  bool acting_ = false;
  bool writing_ = false;
  bool waiting_noted_ = false;
  bool recorded_ = false;
  bool remembered_ = false;
};

}  // namespace

FlashRunResult RunFlash(BackendSession& session, const FlashRunRequest& request, Surface& surface,
                        FlashRunObserver* observer) {
  FlashRunResult result;
  Run(session, request, surface, observer, result).Go();
  return result;
}

}  // namespace ktx::session
