// update, compare, erase and backup: one flash action on one controller, prepared as
// the window's Run button prepares it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "cli/action_surface.h"
#include "cli/app.h"
#include "cli/command.h"
#include "cli/flash_command.h"
#include "session/flash_watch.h"
#include "cli/output_stream.h"
#include "flash/header.h"
#include "flash/number_text.h"
#include "hw/pci.h"
#include "ops/flash_action.h"
#include "ops/run_preparation.h"
#include "session/flash_log.h"
#include "session/held_signals.h"
#include "session/inhibitor.h"
#include "session/sha256.h"

namespace ktx::cli {
namespace {

constexpr char kDefaultBackupSize[] = "1024";  // KiB: the region the header is searched in
constexpr uint64_t kKiB = 1024;
// "Flash Header Ver.:" before an update whose header read failed.
constexpr char kFlashNotReadText[] = "not read";
// The most a backup can copy: what three address bytes reach.
constexpr int32_t kMaxBackupKiB = kFlashAddressableBytes / kKiB;

struct ActionKind {
  int action;
  const char* name;
  const char* summary;
};

constexpr ActionKind kUpdate = {
    UpdateFlash, "update",
    "Erase the flash, program IMAGE from address 0, read it back and compare; a flash that "
    "holds IMAGE already is left alone"};
constexpr ActionKind kCompare = {CompareFlash, "compare",
                                 "Compare IMAGE with the flash over the file's length"};
constexpr ActionKind kErase = {EraseFlash, "erase", "Erase the whole flash"};
constexpr ActionKind kBackup = {BackupSpecifiedSize, "backup",
                                "Copy the first --size KB of the flash into FILE"};

// The size text as the runner will convert it; a text that is not a whole number is
// a usage error, reported before anything is touched.
// A size beyond what a flash can hold is refused before anything is read.
bool CheckSizeText(Context& context, const std::string& option, const std::string& text,
                   int* exit_code) {
  int32_t value = 0;
  if (!TryStrToInt(text, &value)) {
    const std::string message = ConvertError(text).what();
    context.err() << "ktx740upd: " << message << '\n';
    context.Record(message);
    *exit_code = kExitUsage;
    return false;
  }
  if (value > kMaxBackupKiB) {
    *exit_code = context.Usage(option + ": " + text + " KB is more than a flash holds (at most " +
                               std::to_string(kMaxBackupKiB) + ")");
    return false;
  }
  return true;
}

// "Source file(PATH) is too large..." without its line break.
std::string SourceText(const char* format, const std::string& path) {
  std::string text = format;
  text.replace(text.find("%s"), 2, path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The action's side of the command's held signals: what the action tells while it
// runs, the signal it is asked for at its safe points, and the command's own safe
// points around it (`Poll`).
class ActionWatch : public FlashActionObserver {
 public:
  ActionWatch(const HeldSignals& held, const BackendSession& session, ActionSurface& surface)
      : held_(held), session_(session), surface_(surface) {}

  // The signal that asks the tool to stop: held since the action's preparation began,
  // or noted by the session before.
  int Pending() const {
    const int signal_number = held_.pending();
    return signal_number != 0 ? signal_number : session_.StopPending();
  }
  // True while the action writes the flash: a signal then waits until it is over.
  bool writing() const { return writing_; }

  // The command's safe points, and every pending-message point: outside an action a
  // signal ends the command here (Interrupted); within one the action ends itself at
  // its next safe point; while the flash is written the operator hears, once, that
  // the signal waits.
  void Poll() {
    const int signal_number = Pending();
    if (signal_number == 0) return;
    if (!writing_) {
      if (!acting_) throw Interrupted(signal_number);
      return;
    }
    if (reported_) return;
    reported_ = true;
    surface_.Note(std::string("ktx740upd: ") + HeldSignals::Name(signal_number) +
                  " received; finishing the flash write first");
  }

  // For one action: the bytes its reads are shown against.
  void Begin(uint64_t read_total) {
    read_total_ = read_total;
    acting_ = true;
    writing_ = false;
  }
  void End() {
    acting_ = false;
    writing_ = false;
  }

  void WritingChanged(bool writing) override { writing_ = writing; }
  void BytesRead(uint64_t bytes) override { surface_.ShowRead(bytes, read_total_); }
  int StopRequested() override { return Pending(); }

 private:
  const HeldSignals& held_;
  const BackendSession& session_;
  ActionSurface& surface_;
  bool acting_ = false;
  bool writing_ = false;
  bool reported_ = false;
  uint64_t read_total_ = 0;
};

class ActionCommand : public Command {
 public:
  explicit ActionCommand(const ActionKind& kind) : kind_(kind) {}

  const char* name() const override { return kind_.name; }
  const char* summary() const override { return kind_.summary; }

  void Define(CLI::App& command) override {
    if (file_action()) {
      command.add_option("IMAGE", image_, "The header image file")->required();
    }
    if (kind_.action == BackupSpecifiedSize) {
      command.add_option("FILE", backup_path_, "The backup file (replaced whole)")->required();
      command.add_option("--size", backup_size_, "Kilobytes to copy, from flash address 0")
          ->required();
    }
    if (kind_.action == UpdateFlash) {
      backup_to_ = command.add_option(
          "--backup-to", backup_path_,
          "First copy the flash into this file (not the image itself); the update stops if that "
          "fails");
      command
          .add_option("--backup-size", backup_size_,
                      "Kilobytes for --backup-to (default 1024, the header's search region)")
          ->needs(backup_to_);
      command.add_flag("--program-all", program_all_,
                       "Program every word, as the window does, also those all 0xFF that the "
                       "erase has already written");
      command.add_flag("--force", force_,
                       "Erase and program even when the flash holds IMAGE already");
    }
    AddControllerOptions(command, &choice_);
  }

  bool WritesDataToStandardOutput() const override {
    return !backup_path_.empty() && IsStandardOutput(backup_path_);
  }

  int Run(Context& context) override {
    // A signal outside the flash action ends the command where nothing is
    // half-written; an update or erase still says where it left the flash.
    FlashActionReport report;
    int code = kExitOk;
    try {
      code = RunChecked(context, &report);
    } catch (const Interrupted& e) {
      code = context.Fail(SignalExitCode(e.signal_number()), e.what());
      ShowState(context, report);
    }
    Log(context, report, code);
    return code;
  }

 private:
  int RunChecked(Context& context, FlashActionReport* report) {
    int exit_code = kExitOk;
    const std::string backup_option =
        kind_.action == BackupSpecifiedSize ? "FILE" : std::string("--backup-to");
    if (backup_to_ != nullptr && backup_to_->count() > 0 && backup_path_.empty()) {
      return context.Usage("--backup-to: the backup file's name is empty");
    }
    if (kind_.action == UpdateFlash && backup_size_.empty()) backup_size_ = kDefaultBackupSize;
    if ((kind_.action == BackupSpecifiedSize || !backup_path_.empty()) &&
        !CheckSizeText(context, kind_.action == BackupSpecifiedSize ? "--size" : "--backup-size",
                       backup_size_, &exit_code)) {
      return exit_code;
    }
    if (context.Hardware(&exit_code) == nullptr) return exit_code;
    BackendSession& session = *context.session();
    FlashWatch watch(session.backend());
    HwAccess hw(&watch);
    // Any flash file of the emulated machine, by whatever name: the backup's rename
    // would put the backup in its place, and the action would go on in the old one.
    if (!backup_path_.empty() && session.IsFlashFile(backup_path_)) {
      return context.Usage(
          backup_option + ": '" + backup_path_ +
          "' is a flash file of the emulated machine; the backup would replace it");
    }
    ControllerList list;
    int index = 0;
    // Until the action holds them, a noted signal ends the command at the walk's next
    // safe point.
    if (!ChooseController(context, hw, choice_, &list, &index, &exit_code)) return exit_code;
    context.CheckStop();
    const uint16_t location = list.entries[index].location;

    // The image is read once, here, and checked as Load File checks it; the action
    // programs and compares exactly these bytes.
    LoadedHeaderImage image;
    if (file_action() && !CheckImage(context, &image)) return kExitFailed;
    if (file_action()) image_sha256_ = Sha256Hex(image.bytes.data(), image.bytes.size());
    if (kind_.action == UpdateFlash && !backup_path_.empty() && IsTheImage(backup_path_)) {
      return context.Usage("--backup-to: '" + backup_path_ +
                           "' is the image itself; the backup would replace it");
    }
    // Refused here, as the runner would refuse it, before a controller in D3hot has
    // the disks rescanned for nothing.
    if (file_action() && image.bytes.size() > kFlashAddressableBytes) {
      context.Fail(kExitFailed, SourceText(kActionTextSourceTooLarge, image_));
      ShowState(context, *report);
      return kExitFailed;
    }

    // The controller is this process's from here to the end of the action; another
    // one's action or listing waits for nothing and touches nothing.
    const LockAttempt lock = session.Lock(location);
    if (lock.status == LockStatus::kBusy) {
      if (!lock.holder.empty()) context.result()["lockHolder"] = lock.holder;
      return context.Fail(kExitFailed, "controller " + LocationText(location) + " is " +
                                           InUseText(lock) + "; nothing was done");
    }
    if (lock.status == LockStatus::kFailed) {
      return context.Fail(kExitFailed, "cannot lock controller " + LocationText(location),
                          lock.reason);
    }

    // Its registers alone, from here to the end of the action.
    const std::shared_ptr<void> confined = session.ConfineTo(location);
    // From here on the system log hears of the action, whatever its end.
    logged_location_ = location;

    std::ostream& progress = context.status();
    ActionSurface surface(progress, context.err(), IsTerminal(progress));
    // Keeps the machine awake while the flash is written.
    const std::unique_ptr<FlashWriteSpan> inhibitor = SleepInhibitorFor(
        session.machine() != nullptr, kFlashLogIdent,
        [&surface](const std::string& line) { surface.Note("ktx740upd: " + line); },
        context.options().backend_options.inhibitor);
    write_span_ = inhibitor.get();

    // From here on the signals that stop the tool are held. They end the command at
    // the next safe point or pending-message point, unless the flash is half-written:
    // then they wait until it no longer is. A broken pipe never stops the action.
    HeldSignals held;
    ActionWatch action(held, session, surface);
    // Output that waits on a reader taking nothing gives way to a signal, but never
    // while the flash is half-written.
    OutputGivesWay give_way([&] { return action.Pending() != 0 && !action.writing(); });
    const std::function<void()> poll = [&action] { action.Poll(); };
    // The hook refers to this frame; it goes with it.
    struct Unhook {
      ActionSurface& surface;
      ~Unhook() { surface.on_pump = nullptr; }
    } unhook{surface};
    surface.on_pump = poll;

    try {
      const int code = Act(context, watch, action, hw, surface, list, index, poll, image, report);
      if (code == kExitOk || code == kExitFailed) {
        // Held while the flash was half-written; it takes effect now.
        const int signal_number = action.Pending();
        if (signal_number != 0) {
          context.err() << "ktx740upd: " << HeldSignals::Name(signal_number)
                        << " takes effect now that the flash write is over\n";
          if (code == kExitOk)
            context.Record(std::string("interrupted by ") + HeldSignals::Name(signal_number));
          return SignalExitCode(signal_number);
        }
      }
      return code;
    } catch (const Interrupted&) {
      surface.Finish();
      throw;
    }
  }

  // The record of the action in the system log, once the controller was locked.
  void Log(Context& context, const FlashActionReport& report, int code) {
    if (logged_location_ < 0) return;
    const std::unique_ptr<FlashLog> log = FlashLogFor(context.session()->machine() != nullptr,
                                                    context.options().backend_options.flashLog);
    if (!log) return;
    FlashActionInputs inputs;
    inputs.action = kind_.action;
    inputs.imagePath = image_;
    inputs.backupPath = backup_path_;
    FlashRecord record;
    if (!DescribeFlashAction(inputs, report, code == kExitOk,
                             static_cast<uint16_t>(logged_location_), version_before_,
                             bin_version_, &record)) {
      return;
    }
    record.program = kFlashLogIdent;
    record.imageSha256 = image_sha256_;
    record.file = backup_path_;
    // What --json reports, which also knows of failures outside the action.
    const nlohmann::json& result = context.result();
    const auto text = [&result](const char* key) {
      const auto found = result.find(key);
      return found != result.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string();
    };
    record.status = text("status");
    const std::string reason = text("reason");
    if (!reason.empty()) record.status += ": " + reason;
    if (!text("flashState").empty()) record.flashState = text("flashState");
    log->Write(record);
  }

  // Everything after the lock; returns the exit code.
  int Act(Context& context, FlashWatch& watch, ActionWatch& action, HwAccess& hw,
          ActionSurface& surface, ControllerList& list, int index,
          const std::function<void()>& poll, const LoadedHeaderImage& image,
          FlashActionReport* report) {
    Clock& clock = context.session()->clock();
    if (kind_.action == UpdateFlash) ShowVersions(context, list, index, poll);

    poll();
    PrepareLikeRun(context, hw, surface, list.entries[index]);
    poll();
    if (!backup_path_.empty() && kind_.action == UpdateFlash) {
      FlashActionInputs backup;
      backup.action = BackupSpecifiedSize;
      backup.backupSizeText = backup_size_;
      backup.backupPath = backup_path_;
      const int code = RunAction(context, watch, action, hw, clock, surface, list, index, backup,
                                 BackupBytes(), report);
      if (code != kExitOk) {
        if (code == kExitFailed) {
          context.err() << "ktx740upd: the backup failed; the flash is untouched\n";
        }
        context.result()["flashState"] = FlashStateToken(FlashState::kUntouched);
        return code;
      }
      context.result()["backup"] = backup_path_;
    }

    FlashActionInputs inputs;
    inputs.action = kind_.action;
    inputs.imagePath = image_;
    inputs.backupSizeText = backup_size_;
    inputs.backupPath = backup_path_;
    if (file_action()) inputs.imageBytes = &image.bytes;
    inputs.skipErasedWords = !program_all_;
    inputs.writeSpan = write_span_;
    inputs.skipWhenHeld = kind_.action == UpdateFlash && !force_;
    const uint64_t read_total = file_action() ? image.bytes.size() : BackupBytes();
    const int code = RunAction(context, watch, action, hw, clock, surface, list, index, inputs,
                               read_total, report);
    if (code == kExitFailed) ShowState(context, *report);
    return code;
  }

  bool file_action() const { return kind_.action == UpdateFlash || kind_.action == CompareFlash; }
  bool writes_flash() const { return kind_.action == UpdateFlash || kind_.action == EraseFlash; }

  uint64_t BackupBytes() const {
    int32_t kilobytes = 0;
    return TryStrToInt(backup_size_, &kilobytes) && kilobytes > 0 ? kilobytes * kKiB : 0;
  }

  // The check that enables Run in the window, which keeps the bytes it checked.
  bool CheckImage(Context& context, LoadedHeaderImage* image) {
    QuietSurface file;
    int usable = 0;
    {
      StdoutToStderr redirect(context.json());
      usable = LoadHeaderImage(file, image_, true, image);
    }
    if (usable != 1) {
      context.Fail(kExitFailed, file.StatusLine(), image->reason);
      return false;
    }
    bin_version_ = file.field(Field::kBinHeaderVersion);
    return true;
  }

  // The backup would replace the image: the same file, by whatever name.
  bool IsTheImage(const std::string& path) const { return SameFile(path, image_); }

  static bool SameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::u8path(a), std::filesystem::u8path(b),
                                       error) &&
           !error;
  }

  // Before an update, the file's and the flash's header versions.
  void ShowVersions(Context& context, const ControllerList& list, int index,
                    const std::function<void()>& poll) {
    const std::vector<FlashHeaderView> flash = ReadFlashHeaders(context, list, index, poll, false);
    const bool read = !flash.empty() && flash[0].read;
    context.status() << "Bin Header Ver.: " << bin_version_
                     << "\nFlash Header Ver.: " << (read ? flash[0].version : kFlashNotReadText)
                     << '\n';
    if (!flash.empty() && !flash[0].error.empty()) {
      context.err() << "ktx740upd: "
                    << FailureText(flash[0].error, flash[0].reason, !flash[0].reason.empty(),
                                   flash[0].refusedAtOnce)
                    << '\n';
    }
    context.result()["binHeaderVersion"] = bin_version_;
    context.result()["flashHeaderVersion"] =
        read ? nlohmann::json(flash[0].version) : nlohmann::json();
    if (read) version_before_ = flash[0].version;
  }

  // After a failure or an interruption of an action that writes the flash: what the
  // flash holds now.
  void ShowState(Context& context, const FlashActionReport& report) {
    if (!writes_flash() && !report.showState) return;
    context.result()["flashState"] = FlashStateToken(report.flash);
    const std::string text = FlashStateText(report.flash);
    if (!text.empty()) context.err() << "ktx740upd: " << text << '\n';
  }

  // The flash's answer to Read Identification, and a note when it names no chip the
  // tool can go by (once per command).
  void ShowChip(Context& context, const FlashActionReport& report) {
    if (!report.identifyAsked) return;
    const FlashChipId& chip = report.chip;
    context.result()["flashChip"] = {
        {"id", chip.Text()},
        {"bytes", chip.Plausible() ? nlohmann::json(chip.size()) : nlohmann::json()}};
    if (chip.Plausible() || chip_noted_) return;
    chip_noted_ = true;
    context.err() << "ktx740upd: " << FlashChipText(chip) << '\n';
  }

  // What the Run button does before the action: the power state through the
  // power-management capability, and in D3hot the disk rescan.
  void PrepareLikeRun(Context& context, HwAccess& hw, ActionSurface& surface,
                      const ControllerEntry& entry) {
    BackendSession& session = *context.session();
    if (!PrepareRun(hw, surface, entry.location, [&session] { session.RescanDisks(); })) return;
    // The window goes on whatever the rescan did; here the operator hears what it
    // could not do.
    const std::string note = session.RescanNote();
    if (!note.empty()) context.err() << "ktx740upd: " << note << '\n';
  }

  // Runs one action as Run does after its power check; returns the exit code.
  // An action that a signal ended (the report's interruptedBy) throws Interrupted once
  // the surface is finished; Interrupted passes through.
  int RunAction(Context& context, FlashWatch& watch, ActionWatch& action, HwAccess& hw,
                Clock& clock, ActionSurface& surface, ControllerList& list, int index,
                const FlashActionInputs& inputs, uint64_t read_total, FlashActionReport* report) {
    watch.reset_request_failed();
    surface.SetGaugeRange(0, 100);
    surface.SetGauge(0);
    FlashActionSetup setup;
    setup.observer = &action;
    action.Begin(read_total);
    bool ok = false;
    try {
      StdoutToStderr redirect(context.json());
      ok = RunFlashAction(hw, clock, surface, list, index, inputs, report, setup);
    } catch (const ConvertError& e) {
      action.End();
      surface.Finish();
      context.err() << "ktx740upd: " << e.what() << '\n';
      context.Record(e.what());
      return kExitUsage;
    } catch (...) {
      action.End();
      surface.Finish();
      throw;
    }
    action.End();
    surface.Finish();
    if (report->interruptedBy != 0) throw Interrupted(report->interruptedBy);
    ShowChip(context, *report);
    // Why the emulated flash file missed a write, if it did.
    const std::string file_error = context.session()->FlashFileError(list.entries[index].location);
    if (!file_error.empty()) {
      // The emulated chip took the bytes, its file did not: what the file holds is
      // whatever part reached it.
      if (report->flash != FlashState::kUntouched) report->flash = FlashState::kErased;
      if (writes_flash() && inputs.action == kind_.action) {
        context.result()["flashState"] = FlashStateToken(report->flash);
      }
      return context.Fail(kExitFailed, "the emulated flash was not written", file_error);
    }
    if (writes_flash() && inputs.action == kind_.action) {
      context.result()["flashState"] = FlashStateToken(*report);
    }
    if (inputs.action == UpdateFlash) context.result()["wordsProgrammed"] = report->wordsProgrammed;
    if (!ok) {
      std::string reason = report->reason;
      const bool refused = reason.empty() && watch.request_failed();
      if (refused) reason = context.session()->LastError();
      const std::string status = surface.StatusLine();
      context.err() << "ktx740upd: "
                    << FailureText(status, reason, refused && !reason.empty(),
                                   watch.refused_at_once())
                    << '\n';
      context.Record(status, reason);
      return kExitFailed;
    }
    context.result()["status"] = surface.StatusLine();
    if (!surface.notices().empty()) {
      // The message box after an update or erase: the reboot notice.
      if (!context.json()) {
        for (const std::string& notice : surface.notices()) context.status() << notice << '\n';
      }
      context.result()["notices"] = surface.notices();
    }
    return kExitOk;
  }

  const ActionKind kind_;
  ControllerChoice choice_;
  std::string image_;
  std::string backup_path_;
  std::string backup_size_;
  CLI::Option* backup_to_ = nullptr;
  bool program_all_ = false;
  std::string bin_version_;
  bool chip_noted_ = false;
  bool force_ = false;
  FlashWriteSpan* write_span_ = nullptr;
  // What the system log's record tells beyond the --json result.
  int logged_location_ = -1;
  std::string version_before_;
  std::string image_sha256_;
};

}  // namespace

std::unique_ptr<Command> MakeUpdateCommand() { return std::make_unique<ActionCommand>(kUpdate); }
std::unique_ptr<Command> MakeCompareCommand() { return std::make_unique<ActionCommand>(kCompare); }
std::unique_ptr<Command> MakeEraseCommand() { return std::make_unique<ActionCommand>(kErase); }
std::unique_ptr<Command> MakeBackupCommand() { return std::make_unique<ActionCommand>(kBackup); }

}  // namespace ktx::cli
