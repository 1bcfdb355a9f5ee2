// update, compare, erase and backup: one flash action on one controller, prepared as
// the window's Run button prepares it.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/action_surface.h"
#include "cli/app.h"
#include "cli/command.h"
#include "cli/flash_command.h"
#include "cli/output_stream.h"
#include "flash/header.h"
#include "flash/number_text.h"
#include "hw/pci.h"
#include "ops/flash_action.h"
#include "ops/flash_action_file.h"
#include "session/flash_log.h"
#include "session/flash_run.h"
#include "session/flash_watch.h"
#include "session/held_signals.h"
#include "session/printable_text.h"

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
// a usage error, reported before anything is touched, and so is a size below 1 KB or
// beyond what a flash can hold.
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
  // A size the action would refuse after reading the chip is refused before.
  if (value < 1) {
    *exit_code = context.Usage(option + ": " + text + " KB is no size to copy (at least 1)");
    return false;
  }
  if (value > kMaxBackupKiB) {
    *exit_code = context.Usage(option + ": " + text + " KB is more than a flash holds (at most " +
                               std::to_string(kMaxBackupKiB) + ")");
    return false;
  }
  return true;
}

// What the command line shows of a run while it goes on: the signals' and the
// rescan's notes, the versions before an update, each action's progress and its end.
class RunDisplay : public session::FlashRunObserver {
 public:
  RunDisplay(Context& context, ActionSurface& surface, bool update)
      : context_(context), surface_(surface), update_(update) {}

  bool writing() const { return writing_; }

  // The controller acted on, by its location: an index names it only in one listing.
  void Locked(uint16_t location) override {
    if (!context_.json()) context_.status() << "Controller " << LocationText(location) << ":\n";
  }
  // Also under --json, where a script (the playbook) reports it.
  void Note(const std::string& line) override {
    surface_.Note("ktx740upd: " + line);
    context_.result()["warnings"].push_back(line);
  }
  void WritingChanged(bool writing) override { writing_ = writing; }
  void BytesRead(uint64_t bytes) override { surface_.ShowRead(bytes, read_total_); }
  void ActionBegins(const FlashActionInputs&, uint64_t read_total) override {
    read_total_ = read_total;
  }
  void ActionEnds(const FlashActionInputs&, const FlashActionReport& report) override {
    writing_ = false;
    surface_.Finish();
    if (report.interruptedBy == 0) ShowChip(report);
  }

  // Before an update, the file's and the flash's header versions.
  void HeaderBefore(const session::FlashHeaderView& flash) override {
    if (!update_) return;
    context_.status() << "Bin Header Ver.: " << bin_version
                      << "\nFlash Header Ver.: " << (flash.read ? flash.version : kFlashNotReadText)
                      << '\n';
    if (!flash.error.empty()) {
      context_.err() << "ktx740upd: "
                     << FailureText(flash.error, flash.reason, !flash.reason.empty(),
                                    flash.refusedAtOnce)
                     << '\n';
    }
    context_.result()["binHeaderVersion"] = bin_version;
    context_.result()["flashHeaderVersion"] =
        flash.read ? nlohmann::json(flash.version) : nlohmann::json();
  }

  // Asks the operator before an update or erase writes the flash, naming the
  // controller and what its flash holds; only "y" or "yes" goes on. Set when an
  // operator sits at a terminal and neither --json nor --yes was given.
  bool ConfirmWrite(const session::FlashRunRequest& request,
                    const session::FlashHeaderView& before) override {
    if (!ask) return true;
    const std::string held = !before.read                            ? "header not read"
                             : before.version == kHeaderTextNoHeader ? "no header"
                                                                     : "header " + before.version;
    std::string question = (update_ ? "Update" : "Erase") + std::string(" the flash of ") +
                           LocationText(request.location) + " (" + held + ")";
    if (update_)
      question += " with " + Printable(request.inputs.imagePath) + " (" + bin_version + ")";
    context_.out() << question << "? [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      context_.out() << '\n';
      return false;
    }
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes";
  }

  std::string bin_version;
  bool ask = false;

 private:
  // The flash's answer to Read Identification, and a note when it names no chip the
  // tool can go by (once per command).
  void ShowChip(const FlashActionReport& report) {
    if (!report.identifyAsked) return;
    const FlashChipId& chip = report.chip;
    context_.result()["flashChip"] = {
        {"id", chip.Text()},
        {"bytes", chip.Plausible() ? nlohmann::json(chip.size()) : nlohmann::json()}};
    if (chip.Plausible() || chip_noted_) return;
    chip_noted_ = true;
    context_.err() << "ktx740upd: " << FlashChipText(chip) << '\n';
  }

  Context& context_;
  ActionSurface& surface_;
  const bool update_;
  uint64_t read_total_ = 0;
  bool writing_ = false;
  bool chip_noted_ = false;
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
    if (writes_flash()) {
      command.add_flag("-y,--yes", yes_,
                       "Do not ask before writing the flash (the tool asks only when it runs on "
                       "a terminal)");
    }
    AddControllerOptions(command, &choice_);
  }

  bool WritesDataToStandardOutput() const override {
    return !backup_path_.empty() && IsStandardOutput(backup_path_);
  }

  int Run(Context& context) override {
    try {
      return RunChecked(context);
    } catch (const Interrupted& e) {
      // A signal before the run began (the listing) ends the command where nothing is
      // half-written.
      const int code = context.Fail(SignalExitCode(e.signal_number()), e.what());
      if (writes_flash()) ShowState(context, FlashActionReport());
      return code;
    }
  }

 private:
  int RunChecked(Context& context) {
    int exit_code = kExitOk;
    if (backup_to_ != nullptr && backup_to_->count() > 0 && backup_path_.empty()) {
      return context.Usage("--backup-to: the backup file's name is empty");
    }
    if (kind_.action == UpdateFlash && backup_size_.empty()) backup_size_ = kDefaultBackupSize;
    if ((kind_.action == BackupSpecifiedSize || !backup_path_.empty()) &&
        !CheckSizeText(context, kind_.action == BackupSpecifiedSize ? "--size" : "--backup-size",
                       backup_size_, &exit_code)) {
      return exit_code;
    }
    // The standard error, a terminal: refused before anything is read.
    const std::string refusal = backup_path_.empty() ? "" : BackupTargetRefusal(backup_path_);
    if (!refusal.empty()) {
      return context.Usage((kind_.action == BackupSpecifiedSize ? "FILE: '" : "--backup-to: '") +
                           backup_path_ + "' cannot take the backup: " + refusal);
    }
    if (context.Hardware(&exit_code) == nullptr) return exit_code;
    BackendSession& session = *context.session();
    FlashWatch watch(session.backend());
    HwAccess hw(&watch);
    ControllerList list;
    int index = 0;
    // Until the run holds them, a noted signal ends the command at the walk's next
    // safe point.
    if (!ChooseController(context, hw, choice_, &list, &index, &exit_code)) return exit_code;
    context.CheckStop();
    const uint16_t location = list.entries[index].location;

    // The image is read once, here, and checked as Load File checks it; the action
    // programs and compares exactly these bytes.
    LoadedHeaderImage image;
    std::ostream& progress = context.status();
    ActionSurface surface(progress, context.err(), IsTerminal(progress));
    RunDisplay display(context, surface, kind_.action == UpdateFlash);
    if (file_action() && !CheckImage(context, &image, &display.bin_version)) return kExitFailed;

    session::FlashRunRequest request;
    request.location = location;
    request.inputs.action = kind_.action;
    request.inputs.imagePath = image_;
    if (file_action()) request.inputs.imageBytes = &image.bytes;
    request.inputs.skipErasedWords = !program_all_;
    request.inputs.skipWhenHeld = kind_.action == UpdateFlash && !force_;
    if (kind_.action == BackupSpecifiedSize) {
      request.inputs.backupPath = backup_path_;
      request.inputs.backupSizeText = backup_size_;
    } else if (kind_.action == UpdateFlash && !backup_path_.empty()) {
      request.backupFirstPath = backup_path_;
      request.backupFirstSizeText = backup_size_;
    }
    request.imageVersion = display.bin_version;
    display.ask = writes_flash() && !yes_ && !context.json() && OperatorAtTerminal();
    request.program = kFlashLogIdent;

    surface.printed = &progress;
    // Output that waits on a reader taking nothing gives way to a signal, but never
    // while the flash is half-written.
    OutputGivesWay give_way([&] { return context.StopPending() != 0 && !display.writing(); });
    const session::FlashRunResult result = RunFlash(session, request, surface, &display);
    return Show(context, result);
  }

  // The run's end as the command line tells it; returns the exit code.
  int Show(Context& context, const session::FlashRunResult& result) {
    const std::string backup_option =
        kind_.action == BackupSpecifiedSize ? "FILE" : std::string("--backup-to");
    const bool writes = writes_flash();
    switch (result.end) {
      case session::FlashRunEnd::kRefused:
        return context.Fail(kExitNoController, result.status);
      case session::FlashRunEnd::kUsage:
        return context.Usage(backup_option + ": " + result.status);
      case session::FlashRunEnd::kInterrupted: {
        const int code = context.Fail(SignalExitCode(result.signal), result.status);
        ShowState(context, result.report);
        return code;
      }
      case session::FlashRunEnd::kDeclined:
        return context.Fail(kExitFailed, result.status);
      case session::FlashRunEnd::kFailed:
      case session::FlashRunEnd::kDone:
        break;
    }
    if (result.lock != LockStatus::kHeld) {
      if (!result.lockHolder.empty()) context.result()["lockHolder"] = result.lockHolder;
      return context.Fail(kExitFailed, result.status, result.reason);
    }
    if (result.backedUpFirst) context.result()["backup"] = backup_path_;
    const bool file_error = result.status == session::kFlashFileNotWritten;
    int code = kExitOk;
    if (result.end == session::FlashRunEnd::kFailed) {
      if (!result.actionRan && !result.backupFirstFailed) {
        // Refused before the lock: the image.
        context.Fail(kExitFailed, result.status, result.reason);
        ShowState(context, result.report);
        return kExitFailed;
      }
      if (file_error) {
        context.Fail(kExitFailed, result.status, result.reason);
      } else {
        context.err() << "ktx740upd: "
                      << FailureText(result.status, result.reason, result.backendRefused,
                                     result.neverAsked)
                      << '\n';
        context.Record(result.status, result.reason);
      }
      code = kExitFailed;
    }
    if (result.backupFirstFailed) {
      context.err() << "ktx740upd: the backup failed; the flash is untouched\n";
      context.result()["flashState"] = FlashStateToken(FlashState::kUntouched);
      return kExitFailed;
    }
    if (writes) context.result()["flashState"] = FlashStateToken(result.report);
    if (kind_.action == UpdateFlash && !file_error) {
      context.result()["wordsProgrammed"] = result.report.wordsProgrammed;
    }
    if (code == kExitFailed) {
      ShowState(context, result.report);
    } else {
      context.result()["status"] = result.status;
      if (!result.notices.empty()) {
        // The message box after an update or erase: the reboot notice.
        if (!context.json()) {
          for (const std::string& notice : result.notices) context.status() << notice << '\n';
        }
        context.result()["notices"] = result.notices;
      }
    }
    // Held while the flash was half-written; it takes effect now.
    if (result.signal != 0) {
      context.err() << "ktx740upd: " << HeldSignals::Name(result.signal)
                    << " takes effect now that the flash write is over\n";
      if (code == kExitOk)
        context.Record(std::string("interrupted by ") + HeldSignals::Name(result.signal));
      return SignalExitCode(result.signal);
    }
    return code;
  }

  bool file_action() const { return kind_.action == UpdateFlash || kind_.action == CompareFlash; }
  bool writes_flash() const { return kind_.action == UpdateFlash || kind_.action == EraseFlash; }

  // The check that enables Run in the window, which keeps the bytes it checked.
  bool CheckImage(Context& context, LoadedHeaderImage* image, std::string* version) {
    QuietSurface file;
    file.printed = &context.status();
    if (LoadHeaderImage(file, image_, true, image) != 1) {
      context.Fail(kExitFailed, file.StatusLine(), image->reason);
      return false;
    }
    *version = file.field(Field::kBinHeaderVersion);
    return true;
  }

  // After a failure or an interruption of an action that writes the flash: what the
  // flash holds now.
  void ShowState(Context& context, const FlashActionReport& report) {
    if (!writes_flash() && !report.showState) return;
    context.result()["flashState"] = FlashStateToken(report.flash);
    const std::string text = FlashStateText(report.flash);
    if (!text.empty()) context.err() << "ktx740upd: " << text << '\n';
  }

  const ActionKind kind_;
  ControllerChoice choice_;
  std::string image_;
  std::string backup_path_;
  std::string backup_size_;
  CLI::Option* backup_to_ = nullptr;
  bool program_all_ = false;
  bool force_ = false;
  bool yes_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeUpdateCommand() { return std::make_unique<ActionCommand>(kUpdate); }
std::unique_ptr<Command> MakeCompareCommand() { return std::make_unique<ActionCommand>(kCompare); }
std::unique_ptr<Command> MakeEraseCommand() { return std::make_unique<ActionCommand>(kErase); }
std::unique_ptr<Command> MakeBackupCommand() { return std::make_unique<ActionCommand>(kBackup); }

}  // namespace ktx::cli
