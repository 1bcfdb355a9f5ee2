#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.h"
#include "cli/output_stream.h"
#include "hw/pci.h"

namespace ktx::cli {
namespace {

constexpr char kFooter[] =
    "Exit codes: 0 success; 1 the operation failed (its message is printed), also for a\n"
    "controller in use by another process and for output that could not be written;\n"
    "2 usage error; 3 no such controller or function, or one that is not a KTX740 with a\n"
    "usable BAR5 (refused before any register is touched); 128+N when signal N ended a\n"
    "flash action (SIGINT, SIGTERM, SIGHUP and SIGQUIT wait while the flash is being\n"
    "erased or programmed). Under --json, standard output holds one JSON object at every\n"
    "exit.";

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

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  GlobalOptions options;
  options.vendor = DefaultVendorText();

  CLI::App app{
      "KTX740 Header Update Tool: lists KTX740 SATA controllers and the PCI functions "
      "of this machine, and updates, compares, erases or backs up a controller's flash",
      "ktx740upd"};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.set_version_flag("--version", "ktx740upd " + std::string(KTX740_VERSION));
  app.add_option("--backend", options.backend,
                 "linux[:sysfs=PATH,devmem=PATH] (this machine, through sysfs) or sim[:OPTIONS] "
                 "(the emulated machine)")
      ->capture_default_str();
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
  const bool json = AskedForJson(args);
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const std::string command =
        app.get_subcommands().empty() ? std::string() : app.get_subcommands().front()->get_name();
    if (e.get_exit_code() == 0) {  // --help, --version
      if (!json) return app.exit(e, out, err);
      // The version is in every object; the help text goes into a key of its own.
      nlohmann::json result = nlohmann::json::object();
      if (dynamic_cast<const CLI::CallForVersion*>(&e) == nullptr) {
        std::ostringstream text;
        app.exit(e, text, text);
        result["help"] = text.str();
      }
      PrintJson(out, result, kExitOk, command);
      return CheckOutput(out, err, kExitOk);
    }
    std::string message = OneLine(e.what());
    const std::vector<std::string> left = app.remaining();
    if (command.empty() && !left.empty()) message = "unknown command '" + left.front() + "'";
    err << "ktx740upd: " << message << " (see ktx740upd " << command << (command.empty() ? "" : " ")
        << "--help)\n";
    if (json) PrintJson(out, {{"status", message}}, kExitUsage, command);
    return CheckOutput(out, err, kExitUsage);
  }

  for (const auto& [sub, command] : subcommands) {
    if (!sub->parsed()) continue;
    Context context(options, command->name(), out, err);
    const int code = command->Run(context);
    if (json) PrintJson(out, context.result(), code, command->name());
    return CheckOutput(out, err, code);
  }
  return kExitUsage;  // require_subcommand makes this unreachable
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  StandardStreams streams;
  return Run(args, std::cout, std::cerr);
}

}  // namespace ktx::cli
