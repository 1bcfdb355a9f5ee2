// info: what the window's "Bin Header Ver." and "Bin Contains Option ROM" boxes show
// for a header image file.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/action_surface.h"
#include "cli/app.h"
#include "cli/command.h"
#include "cli/flash_command.h"
#include "flash/header.h"

namespace ktx::cli {
namespace {

// Runs LoadHeaderImage into a QuietSurface whose printed output goes to the context's status, then
// reads the version and option-ROM fields from that surface.
class InfoCommand : public Command {
 public:
  const char* name() const override { return "info"; }
  const char* summary() const override {
    return "Show the header version of IMAGE and whether it contains an option ROM";
  }
  void Define(CLI::App& command) override {
    command.add_option("IMAGE", image_, "The header image file")->required();
  }

  int Run(Context& context) override {
    QuietSurface surface;
    surface.printed = &context.status();
    LoadedHeaderImage loaded;
    // Only a return of 1 counts as usable.
    const int usable = LoadHeaderImage(surface, image_, true, &loaded);
    const std::string version = surface.field(Field::kBinHeaderVersion);
    const std::string option_rom = surface.field(Field::kBinHasOptionRom);
    nlohmann::json& json = context.result();
    // "file" and "usable" are set before any failure, so a failed JSON result still carries them.
    json["file"] = image_;
    json["usable"] = usable == 1;
    // The failure takes the surface's status line and the loader's reason.
    if (usable != 1) return context.Fail(kExitFailed, surface.StatusLine(), loaded.reason);
    json["binHeaderVersion"] = version;
    json["binContainsOptionRom"] = option_rom;
    if (!context.json()) {
      context.out() << "Bin Header Ver.: " << version << '\n'
                    << "Bin Contains Option ROM: " << option_rom << '\n';
    }
    return kExitOk;
  }

 private:
  std::string image_;
};

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() { return std::make_unique<InfoCommand>(); }

}  // namespace ktx::cli
