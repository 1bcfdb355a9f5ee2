#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.h"
#include "cli/flash_command.h"
#include "cli/output_stream.h"
#include "hw/pci.h"
#include "session/backend_session.h"
#include "session/held_signals.h"

namespace ktx::cli {
namespace {

constexpr char kExitCodesHelp[] =
    "Exit codes: 0 success; 1 the operation failed (its message is printed), also for a\n"
    "controller in use by another process and for output that could not be written;\n"
    "2 usage error; 3 no such controller or function, or one that is not a KTX740 with a\n"
    "usable BAR5 (refused before any register is touched);\n";
constexpr char kJsonHelp[] = "Under --json, standard output holds one JSON object at every exit.";

// The commands, in the order --help lists them. A new command is a Command subclass in
// cmd_NAME.cc with its factory declared in command.h and one line here.
std::vector<std::unique_ptr<Command>> MakeCommands() {
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(MakeListCommand());
  commands.push_back(MakeInfoCommand());
  commands.push_back(MakeUpdateCommand());
  commands.push_back(MakeCompareCommand());
  commands.push_back(MakeEraseCommand());
  commands.push_back(MakeBackupCommand());
  commands.push_back(MakeHistoryCommand());
  commands.push_back(MakePciCommand());
  commands.push_back(MakeConfigCommand());
  return commands;
}

std::string DefaultVendorText() {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", MakerVendorId);
  return text;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// --json is looked for before the parse, so that a command line CLI11 refuses
// still ends in one JSON object.
bool AskedForJson(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--json") return true;
  }
  return false;
}

// The position of `name` among the arguments before "--", or -1.
int PositionOf(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// CLI11 hands the arguments after "--" that a command does not take on to the tool's
// own options, where "list -- --json" would switch JSON on. After "--" they are
// arguments, never options: the global option that took one, or empty.
std::string GlobalOptionAfterDashes(CLI::App& app, const std::vector<std::string>& args) {
  for (const std::string name : {"--json", "--backend", "--vendor", "--class"}) {
    size_t before = 0;
    for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] == name || args[i].rfind(name + "=", 0) == 0) ++before;
    }
    if (app.get_option(name)->count() > before) return name;
  }
  return "";
}

// "--json=1": the text of a flag given a value, or empty.
std::string FlagWithValue(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i].rfind("--json=", 0) == 0) return args[i];
  }
  return "";
}

// The one JSON object of a run: the command's keys, then those every run has. Text
// that is not valid UTF-8 (a path) has its bad bytes replaced by U+FFFD rather than
// ending the tool.
void PrintJson(std::ostream& out, nlohmann::json result, int code, const std::string& command) {
  result["ok"] = code == kExitOk;
  result["exitCode"] = code;
  result["version"] = KTX740_VERSION;
  result["command"] = command.empty() ? nlohmann::json() : nlohmann::json(command);
  out << result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// Output that could not be written fails the run, once the command has ended.
int CheckOutput(std::ostream& out, std::ostream& err, int code) {
  const std::string lost = OutputFailure(out);
  if (!lost.empty()) {
    err << "ktx740upd: cannot write to standard output: " << lost << '\n';
  }
  const bool err_lost = !OutputFailure(err).empty();
  return (lost.empty() && !err_lost) || code != kExitOk ? code : kExitFailed;
}

// The JSON object goes last, with the exit code the process ends with: what was
// written before it (the standard error included) has been checked already. Only
// the object itself failing to go out can still change the code, and then the
// object is not there to say otherwise.
int FinishJson(std::ostream& out, std::ostream& err, nlohmann::json result, int code,
               const std::string& command) {
  const std::string out_lost = OutputFailure(out);
  const std::string err_lost = OutputFailure(err);
  code = CheckOutput(out, err, code);
  if (!err_lost.empty()) result["outputError"] = "cannot write to standard error: " + err_lost;
  if (!out_lost.empty()) result["outputError"] = "cannot write to standard output: " + out_lost;
  PrintJson(out, std::move(result), code, command);
  return CheckOutput(out, err, code);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return Run(args, out, err, session::BackendOptions());
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const session::BackendOptions& backend_options) {
  // From the start, a signal that would end the tool is noted instead, and taken at
  // the next point the command looks; a write that waits then gives way.
  RunSignals signals;
  OutputGivesWay give_way([&signals] { return signals.pending() != 0; });
  GlobalOptions options;
  options.vendor = DefaultVendorText();
  options.backend_options = backend_options;
  // An action keeps its controller's registers mapped (Windows): one map for it all.
  options.backend_options.keepRegisterWindow = true;

  CLI::App app{
      "KTX740 Header Update Tool: lists KTX740 SATA controllers and the PCI functions "
      "of this machine, and updates, compares, erases or backs up a controller's flash",
      "ktx740upd"};
  app.footer(std::string(kExitCodesHelp) + kHeldSignalsHelp + kJsonHelp);
  app.require_subcommand(1);
  app.set_version_flag("--version", "ktx740upd " + std::string(KTX740_VERSION));
  app.add_option("--backend", options.backend, kBackendHelp)->capture_default_str();
  app.add_option("--vendor", options.vendor,
                 "Vendor filter text, hexadecimal; empty (--vendor=) lists every vendor")
      ->capture_default_str();
  app.add_option("--class", options.class_code,
                 "Class-code filter text, hexadecimal; empty (--class=) lists every class")
      ->capture_default_str();
  app.add_flag("--json", options.json, "Print the result as JSON");

  std::vector<std::unique_ptr<Command>> commands = MakeCommands();
  std::vector<std::pair<CLI::App*, Command*>> subcommands;
  for (const auto& command : commands) {
    CLI::App* sub = app.add_subcommand(command->name(), command->summary());
    sub->fallthrough();  // the global options may also follow the command
    command->Define(*sub);
    subcommands.emplace_back(sub, command.get());
  }

  // CLI11 reads "--vendor=" as an option still waiting for its value and takes the
  // next argument; an empty text must stay empty.
  std::vector<std::string> reversed;  // CLI11 takes the arguments last first
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->size() > 3 && it->compare(0, 2, "--") == 0 && it->back() == '=' &&
        it->find('=') == it->size() - 1) {
      reversed.push_back("");
      reversed.push_back(it->substr(0, it->size() - 1));
    } else {
      reversed.push_back(*it);
    }
  }
  bool json = AskedForJson(args);
  if (!FlagWithValue(args).empty()) {
    // A script's --json=true or --json=false: which output it wants is anyone's guess
    // (CLI11 would take "true" and refuse "1").
    const std::string message = "--json takes no value: '" + FlagWithValue(args) + "'";
    err << "ktx740upd: " << message << " (see ktx740upd --help)\n";
    if (json) return FinishJson(out, err, {{"status", message}}, kExitUsage, "");
    return CheckOutput(out, err, kExitUsage);
  }
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const std::string command =
        app.get_subcommands().empty() ? std::string() : app.get_subcommands().front()->get_name();
    const bool version = dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr;
    std::string message;
    if (version && !command.empty() && PositionOf(args, "--version") > PositionOf(args, command)) {
      // "update --version": an image named --version, or a slip; either way the
      // command was not run, and saying "ok" would be a lie.
      message =
          "--version is not an option of " + command + "; ktx740upd --version prints the version";
    } else if (e.get_exit_code() == 0) {  // --help, --version
      if (!json) return CheckOutput(out, err, app.exit(e, out, err));
      // The version is in every object; the help text goes into a key of its own.
      nlohmann::json result = nlohmann::json::object();
      if (!version) {
        std::ostringstream text;
        app.exit(e, text, text);
        result["help"] = text.str();
      }
      return FinishJson(out, err, result, kExitOk, command);
    } else {
      message = OneLine(e.what());
      const std::vector<std::string> left = app.remaining();
      if (command.empty() && !left.empty()) message = "unknown command '" + left.front() + "'";
    }
    err << "ktx740upd: " << message << " (see ktx740upd " << command << (command.empty() ? "" : " ")
        << "--help)\n";
    if (json) return FinishJson(out, err, {{"status", message}}, kExitUsage, command);
    return CheckOutput(out, err, kExitUsage);
  }
  for (const auto& [sub, command] : subcommands) {
    if (!sub->parsed()) continue;
    const std::string misplaced = GlobalOptionAfterDashes(app, args);
    if (!misplaced.empty()) {
      const std::string message = "'" + misplaced + "' after '--' is an argument, and " +
                                  command->name() + " takes no such argument";
      err << "ktx740upd: " << message << " (see ktx740upd " << command->name() << " --help)\n";
      if (json) return FinishJson(out, err, {{"status", message}}, kExitUsage, command->name());
      return CheckOutput(out, err, kExitUsage);
    }
    json = options.json;
    options.data_on_stdout = command->WritesDataToStandardOutput();
    if (json && options.data_on_stdout) {
      const std::string message =
          "--json: the standard output carries the backup's data; back up into a file";
      err << "ktx740upd: " << message << " (see ktx740upd " << command->name() << " --help)\n";
      return FinishJson(out, err, {{"status", message}}, kExitUsage, command->name());
    }
    int code = kExitOk;
    nlohmann::json result;
    {
      // The backend session goes with the context, before the result is printed: on
      // Windows that stops and removes the driver's service, on every way out.
      Context context(options, command->name(), out, err, &signals);
      try {
        context.CheckStop();
        code = command->Run(context);
        // A signal noted where the command no longer looked ends it now.
        const int signal_number = context.StopPending();
        if (signal_number != 0 && (code == kExitOk || code == kExitFailed)) {
          code = context.Fail(SignalExitCode(signal_number),
                              std::string("interrupted by ") + HeldSignals::Name(signal_number));
        }
      } catch (const Interrupted& e) {
        // Outside a flash action (a listing, the choice of the controller): nothing
        // is half-written, and the tool ends here.
        code = context.Fail(SignalExitCode(e.signal_number()), e.what());
      } catch (const std::exception& e) {
        code = context.Fail(kExitFailed, std::string("internal error: ") + e.what());
      }
      result = context.result();
    }
    if (json) return FinishJson(out, err, result, code, command->name());
    return CheckOutput(out, err, code);
  }
  return kExitUsage;  // require_subcommand makes this unreachable
}

int Main(const std::vector<std::string>& args) {
  StandardStreams streams;
  return Run(args, std::cout, std::cerr);
}

}  // namespace ktx::cli
