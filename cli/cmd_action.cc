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
#include "cli/flash_watch.h"
#include "cli/held_signals.h"
#include "flash/header.h"
#include "flash/number_text.h"
#include "hw/pci.h"
#include "ops/flash_action.h"
#include "ops/rescan.h"

namespace ktx::cli {
namespace {

constexpr char kDefaultBackupSize[] = "1024";  // KiB: the region the header is searched in
constexpr uint64_t kKiB = 1024;

struct ActionKind {
  int action;
  const char* name;
  const char* summary;
};

constexpr ActionKind kUpdate = {
    UpdateFlash, "update",
    "Erase the flash, program IMAGE from address 0, read it back and compare"};
constexpr ActionKind kCompare = {CompareFlash, "compare",
                                 "Compare IMAGE with the flash over the file's length"};
constexpr ActionKind kErase = {EraseFlash, "erase", "Erase the whole flash"};
constexpr ActionKind kBackup = {BackupSpecifiedSize, "backup",
                                "Copy the first --size KB of the flash into FILE"};

// The size text as the runner will convert it; a text that is not a whole number is
// a usage error, reported before anything is touched.
bool CheckSizeText(Context& context, const std::string& text, int* exit_code) {
  int32_t value = 0;
  if (TryStrToInt(text, &value)) return true;
  context.err() << "ktx740upd: " << ConvertError(text).what() << '\n';
  *exit_code = kExitUsage;
  return false;
}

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
      CLI::Option* to =
          command.add_option("--backup-to", backup_path_,
                             "First copy the flash into this file; the update stops if that fails");
      command
          .add_option("--backup-size", backup_size_,
                      "Kilobytes for --backup-to (default 1024, the header's search region)")
          ->needs(to);
    }
    AddControllerOptions(command, &choice_);
  }

  int Run(Context& context) override {
    const int code = Execute(context);
    if (context.json() && !result_.is_null()) {
      result_["ok"] = code == kExitOk;
      result_["exitCode"] = code;
      context.out() << result_.dump(2) << '\n';
    }
    return code;
  }

 private:
  int Execute(Context& context) {
    int exit_code = kExitOk;
    if (kind_.action == UpdateFlash && backup_size_.empty()) backup_size_ = kDefaultBackupSize;
    if ((kind_.action == BackupSpecifiedSize || !backup_path_.empty()) &&
        !CheckSizeText(context, backup_size_, &exit_code)) {
      return exit_code;
    }
    if (context.Hardware(&exit_code) == nullptr) return exit_code;
    BackendSession& session = *context.session();
    QuietMachine(session);
    FlashWatch watch(session.backend());
    HwAccess hw(&watch);
    ControllerList list;
    int index = 0;
    if (!ChooseController(context, hw, choice_, &list, &index, &exit_code)) return exit_code;

    std::ostream& progress = context.json() ? context.err() : context.out();
    ActionSurface surface(progress, context.err(), IsTerminal(progress));
    result_ = {{"command", kind_.name}, {"controller", index}};

    // From here on SIGINT, SIGTERM and SIGHUP are held. They end the command at the
    // next request or pending-message point, unless the flash is half-written: then
    // they wait until it no longer is.
    HeldSignals held;
    bool reported = false;
    const std::function<void()> poll = [&] {
      const int signal_number = held.pending();
      if (signal_number == 0) return;
      if (!watch.half_written()) throw Interrupted(signal_number);
      if (reported) return;
      reported = true;
      surface.Note(std::string("ktx740upd: ") + HeldSignals::Name(signal_number) +
                   " received; finishing the flash write first");
    };
    // The hooks refer to this frame; they go with it.
    struct Unhook {
      FlashWatch& watch;
      ActionSurface& surface;
      ~Unhook() {
        watch.before_request = nullptr;
        watch.on_read = nullptr;
        surface.on_pump = nullptr;
      }
    } unhook{watch, surface};
    watch.before_request = poll;
    surface.on_pump = poll;

    try {
      const int code = Act(context, watch, hw, surface, list, index, poll);
      if (code == kExitOk || code == kExitFailed) {
        // Held while the flash was half-written; it takes effect now.
        const int signal_number = held.pending();
        if (signal_number != 0) {
          context.err() << "ktx740upd: " << HeldSignals::Name(signal_number)
                        << " takes effect now that the flash write is over\n";
          return SignalExitCode(signal_number);
        }
      }
      return code;
    } catch (const Interrupted& e) {
      surface.Finish();
      context.err() << "ktx740upd: " << e.what() << '\n';
      result_["status"] = e.what();
      return SignalExitCode(e.signal_number());
    }
  }

  // Everything after the choice of the controller; returns the exit code.
  int Act(Context& context, FlashWatch& watch, HwAccess& hw, ActionSurface& surface,
          ControllerList& list, int index, const std::function<void()>& poll) {
    Clock& clock = context.session()->clock();
    uint64_t image_size = 0;
    if (file_action() && !CheckImage(context, list, index, poll, &image_size)) return kExitFailed;

    PrepareLikeRun(context, hw, surface, list.entries[index]);
    if (!backup_path_.empty() && kind_.action == UpdateFlash) {
      FlashActionInputs backup;
      backup.action = BackupSpecifiedSize;
      backup.backupSizeText = backup_size_;
      backup.backupPath = backup_path_;
      const int code =
          RunAction(context, watch, hw, clock, surface, list, index, backup, BackupBytes());
      if (code != kExitOk) {
        if (code == kExitFailed) {
          context.err() << "ktx740upd: the backup failed; the flash is untouched\n";
        }
        return code;
      }
      result_["backup"] = backup_path_;
    }

    FlashActionInputs inputs;
    inputs.action = kind_.action;
    inputs.imagePath = image_;
    inputs.backupSizeText = backup_size_;
    inputs.backupPath = backup_path_;
    const uint64_t read_total = file_action() ? image_size : BackupBytes();
    return RunAction(context, watch, hw, clock, surface, list, index, inputs, read_total);
  }

  bool file_action() const { return kind_.action == UpdateFlash || kind_.action == CompareFlash; }

  uint64_t BackupBytes() const {
    int32_t kilobytes = 0;
    return TryStrToInt(backup_size_, &kilobytes) && kilobytes > 0 ? kilobytes * kKiB : 0;
  }

  // The check that enables Run in the window; before an update the file's and the
  // flash's versions are shown.
  bool CheckImage(Context& context, const ControllerList& list, int index,
                  const std::function<void()>& poll, uint64_t* size) {
    QuietSurface file;
    int usable = 0;
    {
      StdoutToStderr redirect(context.json());
      usable = LoadHeaderFile(file, image_, true);
    }
    if (usable != 1) {
      context.err() << "ktx740upd: " << file.StatusLine() << '\n';
      result_["status"] = file.StatusLine();
      return false;
    }
    std::error_code error;
    *size = std::filesystem::file_size(std::filesystem::u8path(image_), error);
    if (error) *size = 0;
    if (kind_.action != UpdateFlash) return true;

    const std::string bin = file.field(Field::kBinHeaderVersion);
    const std::vector<FlashHeaderView> flash = ReadFlashHeaders(context, list, index, poll);
    const std::string flash_version = flash.empty() ? std::string() : flash[0].version;
    std::ostream& shown = context.json() ? context.err() : context.out();
    shown << "Bin Header Ver.: " << bin << "\nFlash Header Ver.: " << flash_version << '\n';
    if (!flash.empty() && !flash[0].error.empty()) context.err() << flash[0].error << '\n';
    result_["binHeaderVersion"] = bin;
    result_["flashHeaderVersion"] = flash_version;
    return true;
  }

  // What the Run button does before the action: the power state through the
  // power-management capability, and in D3hot the disk rescan.
  void PrepareLikeRun(Context& context, HwAccess& hw, ActionSurface& surface,
                      const ControllerEntry& entry) {
    uint8_t status = 0;
    if (!ReadPowerStatus(hw, entry.location, &status)) return;
    char text[32];
    std::snprintf(text, sizeof text, "Power Status: %X\n", status);
    surface.SetStatus(text);
    if ((status & kPciPowerStateMask) != kPciPowerStateD3hot) return;
    surface.SetStatus("Scan all device.");
    // The emulated machine's controllers have no disks behind them; this machine's
    // own SCSI hosts are left alone.
    if (context.session()->machine() == nullptr) RescanDisks();
  }

  // Runs one action as Run does after its power check; returns the exit code.
  // Interrupted passes through.
  int RunAction(Context& context, FlashWatch& watch, HwAccess& hw, Clock& clock,
                ActionSurface& surface, ControllerList& list, int index,
                const FlashActionInputs& inputs, uint64_t read_total) {
    watch.Watch(list.entries[index].bar5);
    watch.reset_bytes_read();
    watch.set_half_written(false);
    watch.on_read = [&surface, read_total](uint64_t bytes) { surface.ShowRead(bytes, read_total); };
    surface.SetGaugeRange(0, 100);
    surface.SetGauge(0);
    bool ok = false;
    try {
      StdoutToStderr redirect(context.json());
      ok = RunFlashAction(hw, clock, surface, list, index, inputs);
    } catch (const ConvertError& e) {
      surface.Finish();
      context.err() << "ktx740upd: " << e.what() << '\n';
      return kExitUsage;
    } catch (...) {
      surface.Finish();
      throw;
    }
    surface.Finish();
    watch.set_half_written(false);
    result_["status"] = surface.StatusLine();
    if (!ok) {
      context.err() << "ktx740upd: " << surface.StatusLine() << '\n';
      return kExitFailed;
    }
    if (!surface.notices().empty()) {
      // The message box after an update or erase: the reboot notice.
      if (!context.json()) {
        for (const std::string& notice : surface.notices()) context.out() << notice << '\n';
      }
      result_["notices"] = surface.notices();
    }
    return kExitOk;
  }

  const ActionKind kind_;
  ControllerChoice choice_;
  std::string image_;
  std::string backup_path_;
  std::string backup_size_;
  nlohmann::json result_;
};

}  // namespace

std::unique_ptr<Command> MakeUpdateCommand() { return std::make_unique<ActionCommand>(kUpdate); }
std::unique_ptr<Command> MakeCompareCommand() { return std::make_unique<ActionCommand>(kCompare); }
std::unique_ptr<Command> MakeEraseCommand() { return std::make_unique<ActionCommand>(kErase); }
std::unique_ptr<Command> MakeBackupCommand() { return std::make_unique<ActionCommand>(kBackup); }

}  // namespace ktx::cli
