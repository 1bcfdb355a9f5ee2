// What every command of ktx740upd sees: the global options, the output streams, the
// surface, the backend opened on first use, and the result that --json prints. A
// command is one class with its own arguments; app.cc holds the table of commands.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "cli/console_surface.h"
#include "flash/controller.h"
#include "hw/hw_access.h"
#include "session/backend_session.h"
#include "session/flash_watch.h"
#include "session/held_signals.h"

namespace CLI {
class App;
}

namespace ktx::cli {

// The session's names as the commands use them.
using session::BackendResult;
using session::BackendSession;
using session::FlashWatch;
using session::HeldSignals;
using session::Interrupted;
using session::kBackendHelp;
using session::kDefaultBackend;
using session::kHeldSignalsHelp;
using session::RunSignals;

struct GlobalOptions {
  std::string backend = kDefaultBackend;
  // What the backend takes beyond --backend (a test's clock).
  session::BackendOptions backend_options;
  std::string vendor;  // the vendor filter box's text; the default is MakerVendorId
  std::string class_code = "010601";
  bool json = false;
  // The command writes data to the standard output (a backup to /dev/stdout): every
  // status text goes to the standard error instead.
  bool data_on_stdout = false;
};

class Context {
 public:
  // `signals`, when given, are those noted for the run (see CheckStop).
  Context(GlobalOptions options, std::string command, std::ostream& out, std::ostream& err,
          const RunSignals* signals = nullptr);

  const GlobalOptions& options() const { return options_; }
  const std::string& command() const { return command_; }
  bool json() const { return options_.json; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }
  // Status texts go to stdout, or to stderr under --json so stdout stays JSON, and
  // when the standard output carries data.
  ConsoleSurface& surface() { return surface_; }
  std::ostream& status() { return options_.json || options_.data_on_stdout ? err_ : out_; }
  // Throws Interrupted when a signal that asks the tool to stop has been noted.
  // Called where nothing is half-written.
  void CheckStop() const;
  // The signal noted for the run, or 0.
  int StopPending() const;
  // The filter boxes as --vendor and --class fill them (both boxes checked).
  FilterTexts Filters() const;
  // Those boxes converted. A text that does not convert is a usage error, shown as the
  // error box shows it: false, with *exit_code set.
  bool ParsedFilters(DiscoveryFilters* filters, int* exit_code);
  // The object --json prints when the command ends; commands add their keys, and
  // app.cc adds ok, exitCode, version and command.
  nlohmann::json& result() { return result_; }

  // The backend of --backend, opened on first use. Null when it cannot be opened;
  // the reason has been printed and *exit_code holds the exit code.
  HwAccess* Hardware(int* exit_code);
  BackendSession* session() { return session_.get(); }

  // After an operation failed and showed its message box: prints the backend's own
  // account, when it has one, and returns the exit code of a failed operation.
  int Failed();
  // A failure found by the command: "ktx740upd: STATUS: REASON" on one line (the
  // reason only when there is one), kept for --json as status and reason. Returns
  // `exit_code`.
  int Fail(int exit_code, const std::string& status, const std::string& reason = "");
  // A usage error found by the command itself: one line that points at the
  // command's --help (the tool's own for a global option), exit code 2.
  int Usage(const std::string& message, bool global_option = false);
  // Keeps status and reason for --json without printing them.
  void Record(const std::string& status, const std::string& reason = "");

 private:
  GlobalOptions options_;
  std::string command_;
  std::ostream& out_;
  std::ostream& err_;
  const RunSignals* signals_;
  ConsoleSurface surface_;
  nlohmann::json result_ = nlohmann::json::object();
  std::unique_ptr<BackendSession> session_;
  std::unique_ptr<HwAccess> hw_;
};

class Command {
 public:
  virtual ~Command() = default;
  virtual const char* name() const = 0;
  virtual const char* summary() const = 0;
  // Adds the command's own arguments and options to its subcommand, bound to members.
  virtual void Define(CLI::App& command) { (void)command; }
  // Returns the exit code.
  virtual int Run(Context& context) = 0;
  // After the parse: whether the command writes data to the standard output.
  virtual bool WritesDataToStandardOutput() const { return false; }
};

// One factory per command (cmd_*.cc); app.cc lists them.
std::unique_ptr<Command> MakeListCommand();
std::unique_ptr<Command> MakePciCommand();
std::unique_ptr<Command> MakeConfigCommand();
// The flash commands (cmd_info.cc, cmd_action.cc).
std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakeUpdateCommand();
std::unique_ptr<Command> MakeCompareCommand();
std::unique_ptr<Command> MakeEraseCommand();
std::unique_ptr<Command> MakeBackupCommand();
std::unique_ptr<Command> MakeHistoryCommand();  // cmd_history.cc

}  // namespace ktx::cli
