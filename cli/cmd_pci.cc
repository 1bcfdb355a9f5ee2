// pci and config: the diagnostics panel's function list and configuration dump.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/flash_command.h"
#include "hw/pci.h"
#include "ops/diagnostics.h"

namespace ktx::cli {
namespace {

// Opens the backend, walks the PCI functions through the stop check, and prints each function's
// label, or under --json a "functions" array; a failure text becomes a message box and the exit
// code comes from Failed.
class PciCommand : public Command {
 public:
  const char* name() const override { return "pci"; }
  const char* summary() const override { return "List every PCI function present"; }

  int Run(Context& context) override {
    int exit_code = kExitOk;
    // A null result means the backend could not be opened: the reason is already printed and
    // exit_code holds the code to return.
    HwAccess* hw = context.Hardware(&exit_code);
    if (hw == nullptr) return exit_code;
    std::vector<PciFunction> functions;
    // A signal noted meanwhile ends the walk at its next function.
    const char* failure = ListPciFunctions(*hw, &functions, [&context] { context.CheckStop(); });
    // A non-null result is the failure text; showing it as a message box lets Failed record it as
    // the status.
    if (failure != nullptr) context.surface().ShowMessage(failure);
    const bool ok = failure == nullptr;
    if (context.json()) {
      nlohmann::json list = nlohmann::json::array();
      for (const PciFunction& function : functions) {
        // The 16-bit location is split into bus, device and function numbers, and also given as
        // text, beside the label and the numeric vendor ID.
        list.push_back({{"label", function.label},
                        {"bus", LocationBus(function.location)},
                        {"device", LocationDevice(function.location)},
                        {"function", LocationFunction(function.location)},
                        {"location", LocationText(function.location)},
                        {"vendorId", function.vendorId}});
      }
      // What was listed before a failure stays, as in the panel's list.
      context.result()["functions"] = list;
      // Failed records the last message box, the failure text shown above, as the status.
      return ok ? kExitOk : context.Failed();
    }
    // What was listed before a failure stays, as in the panel's list.
    for (const PciFunction& function : functions) context.out() << function.label << '\n';
    return ok ? kExitOk : context.Failed();
  }
};

// Dumps one function's configuration space as a hex table plus summary lines, or as JSON; an empty
// slot is reported as having no controller instead.
class ConfigCommand : public Command {
 public:
  const char* name() const override { return "config"; }
  const char* summary() const override {
    return "Dump a function's 256-byte configuration space and its summary";
  }
  // The positional argument is required, so the parser rejects a run without it before Run is
  // reached.
  void Define(CLI::App& command) override {
    command.add_option("function", function_, "The PCI function, BB:DD.F (hexadecimal)")
        ->required();
  }

  int Run(Context& context) override {
    uint16_t location = 0;
    // The text is parsed before the backend is opened, so a malformed location is a usage error
    // that touches no hardware.
    if (!ParseLocation(function_, &location))
      return context.Usage(NotALocation("config", function_));
    int exit_code = kExitOk;
    HwAccess* hw = context.Hardware(&exit_code);
    if (hw == nullptr) return exit_code;

    ConfigDump dump;
    const char* failure = DumpConfig(*hw, location, &dump);
    if (failure != nullptr) context.surface().ShowMessage(failure);
    const bool ok = failure == nullptr;
    // A first summary value that was read and is 0xFFFF or 0, such as the all-ones an empty slot
    // returns, means no function answers at that location.
    const bool absent = dump.summary.size() > 0 && dump.summary[0].ok &&
                        (dump.summary[0].value == 0xFFFF || dump.summary[0].value == 0);
    // Absence wins over a read failure and over --json: nothing of the dump is emitted, and the
    // exit code is kExitNoController.
    if (absent) {
      const std::string absent_text = "no PCI function at " + LocationText(location);
      context.err() << "ktx740upd: " << absent_text << '\n';
      context.Record(absent_text);
      return kExitNoController;
    }
    if (context.json()) {
      nlohmann::json summary = nlohmann::json::object();
      for (const PciSummaryValue& value : dump.summary) summary[value.key] = value.value;
      nlohmann::json& json = context.result();
      json["bus"] = LocationBus(location);
      json["device"] = LocationDevice(location);
      json["function"] = LocationFunction(location);
      json["location"] = LocationText(location);
      // Only the first dump.filled bytes are copied, so a dump cut short by a failed read gives a
      // shorter array.
      json["config"] = std::vector<int>(dump.bytes, dump.bytes + dump.filled);
      json["summary"] = summary;
      json["lines"] = dump.lines;
      return ok ? kExitOk : context.Failed();
    }
    context.out() << FormatConfigTable(dump);
    // The blank line separating the table from the summary lines appears only when there are
    // lines.
    if (!dump.lines.empty()) context.out() << '\n';
    for (const std::string& line : dump.lines) context.out() << line << '\n';
    return ok ? kExitOk : context.Failed();
  }

 private:
  // The raw BB:DD.F text from the command line, parsed in Run.
  std::string function_;
};

}  // namespace

std::unique_ptr<Command> MakePciCommand() { return std::make_unique<PciCommand>(); }
std::unique_ptr<Command> MakeConfigCommand() { return std::make_unique<ConfigCommand>(); }

}  // namespace ktx::cli
