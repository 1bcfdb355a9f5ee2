#include "cli/app.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "hw/pci.h"

namespace ktx::cli {
namespace {

constexpr char kFooter[] =
    "Exit codes: 0 success, 1 the operation failed (its message is printed), 2 usage error,\n"
    "3 no such controller or function; 128+N when signal N ended a flash action (SIGINT,\n"
    "SIGTERM and SIGHUP wait while the flash is being erased or programmed).";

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

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  GlobalOptions options;
  options.vendor = DefaultVendorText();

  CLI::App app{"KTX740 Header Update Tool: lists KTX740 SATA controllers and the PCI functions "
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
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e, out, err);  // --help, --version
    std::string message = OneLine(e.what());
    const std::vector<std::string> left = app.remaining();
    if (app.get_subcommands().empty() && !left.empty()) {
      message = "unknown command '" + left.front() + "'";
    }
    err << "ktx740upd: " << message << " (see ktx740upd --help)\n";
    return kExitUsage;
  }

  Context context(options, out, err);
  for (const auto& [sub, command] : subcommands) {
    if (sub->parsed()) return command->Run(context);
  }
  return kExitUsage;  // require_subcommand makes this unreachable
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args, std::cout, std::cerr);
}

}  // namespace ktx::cli
