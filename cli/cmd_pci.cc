// pci and config: the diagnostics panel's function list and configuration dump.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/diagnostics.h"
#include "hw/pci.h"

namespace ktx::cli {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One to `max_digits` hexadecimal digits at *pos, at most `limit`.
bool ReadHex(const std::string& text, size_t* pos, int max_digits, int limit, int* value) {
  int digits = 0;
  *value = 0;
  while (*pos < text.size() && HexValue(text[*pos]) >= 0 && digits < max_digits) {
    *value = *value * 16 + HexValue(text[(*pos)++]);
    ++digits;
  }
  return digits > 0 && *value <= limit;
}

class PciCommand : public Command {
 public:
  const char* name() const override { return "pci"; }
  const char* summary() const override { return "List every PCI function present"; }

  int Run(Context& context) override {
    int exit_code = kExitOk;
    HwAccess* hw = context.Hardware(&exit_code);
    if (hw == nullptr) return exit_code;
    std::vector<PciFunction> functions;
    const bool ok = ListPciFunctions(*hw, context.surface(), &functions);
    if (context.json()) {
      nlohmann::json list = nlohmann::json::array();
      for (const PciFunction& function : functions) {
        list.push_back({{"label", function.label},
                        {"bus", LocationBus(function.location)},
                        {"device", LocationDevice(function.location)},
                        {"function", LocationFunction(function.location)},
                        {"location", function.location},
                        {"vendorId", function.vendorId}});
      }
      // What was listed before a failure stays, as in the panel's list.
      context.result()["functions"] = list;
      return ok ? kExitOk : context.Failed();
    }
    // What was listed before a failure stays, as in the panel's list.
    for (const PciFunction& function : functions) context.out() << function.label << '\n';
    return ok ? kExitOk : context.Failed();
  }
};

class ConfigCommand : public Command {
 public:
  const char* name() const override { return "config"; }
  const char* summary() const override {
    return "Dump a function's 256-byte configuration space and its summary";
  }
  void Define(CLI::App& command) override {
    command.add_option("function", function_, "The PCI function, BB:DD.F (hexadecimal)")
        ->required();
  }

  int Run(Context& context) override {
    uint16_t location = 0;
    if (!ParseFunction(function_, &location)) {
      return context.Usage("config: '" + function_ +
                           "' is not a PCI function (BB:DD.F, hexadecimal; device 00-1F, "
                           "function 0-7)");
    }
    int exit_code = kExitOk;
    HwAccess* hw = context.Hardware(&exit_code);
    if (hw == nullptr) return exit_code;

    ConfigDump dump;
    const bool ok = DumpConfig(*hw, context.surface(), location, &dump);
    const bool absent = dump.summary.size() > 0 && dump.summary[0].ok &&
                        (dump.summary[0].value == 0xFFFF || dump.summary[0].value == 0);
    if (absent) {
      char name[16];
      std::snprintf(name, sizeof name, "%02x:%02x.%x", LocationBus(location),
                    LocationDevice(location), LocationFunction(location));
      context.err() << "ktx740upd: no PCI function at " << name << '\n';
      context.Record(std::string("no PCI function at ") + name);
      return kExitNoController;
    }
    if (context.json()) {
      nlohmann::json summary = nlohmann::json::object();
      for (const PciSummaryValue& value : dump.summary) summary[value.key] = value.value;
      nlohmann::json& json = context.result();
      json["bus"] = LocationBus(location);
      json["device"] = LocationDevice(location);
      json["function"] = LocationFunction(location);
      json["location"] = location;
      json["config"] = std::vector<int>(dump.bytes, dump.bytes + dump.filled);
      json["summary"] = summary;
      json["lines"] = dump.lines;
      return ok ? kExitOk : context.Failed();
    }
    context.out() << FormatConfigTable(dump);
    if (!dump.lines.empty()) context.out() << '\n';
    for (const std::string& line : dump.lines) context.out() << line << '\n';
    return ok ? kExitOk : context.Failed();
  }

 private:
  // "BB:DD.F", with an optional "0000:" domain in front.
  static bool ParseFunction(const std::string& text, uint16_t* location) {
    std::string rest = text;
    if (rest.size() > 8 && rest.compare(0, 5, "0000:") == 0) rest = rest.substr(5);
    size_t pos = 0;
    int bus = 0, device = 0, function = 0;
    if (!ReadHex(rest, &pos, 2, 0xFF, &bus) || pos >= rest.size() || rest[pos++] != ':')
      return false;
    if (!ReadHex(rest, &pos, 2, 0x1F, &device) || pos >= rest.size() || rest[pos++] != '.') {
      return false;
    }
    if (!ReadHex(rest, &pos, 1, 7, &function) || pos != rest.size()) return false;
    *location = PackLocation(bus, device, function);
    return true;
  }

  std::string function_;
};

}  // namespace

std::unique_ptr<Command> MakePciCommand() { return std::make_unique<PciCommand>(); }
std::unique_ptr<Command> MakeConfigCommand() { return std::make_unique<ConfigCommand>(); }

}  // namespace ktx::cli
