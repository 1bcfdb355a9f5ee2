// What the flash commands (info, update, compare, erase, backup, and the flash
// columns of list) share: choosing the controller, reading the flash header, and
// running one action the way the window's Run button does.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.h"
#include "flash/controller.h"
#include "ops/flash_action.h"

namespace CLI {
class App;
}

namespace ktx::cli {

// --controller N (the index in `list`) or --at BB:DD.F.
struct ControllerChoice {
  int index = -1;
  std::string at;
};
void AddControllerOptions(CLI::App& command, ControllerChoice* choice);

// "BB:DD.F" (hexadecimal, an optional "0000:" domain in front) to a packed location.
bool ParseLocationText(const std::string& text, uint16_t* location);

// Lists the controllers that pass the filters and picks the one of `choice`: the
// only one listed when none is chosen. Otherwise prints why (more than one listed:
// the list, exit 2; none listed or no such controller: exit 3) and returns false
// with *exit_code set.
bool ChooseController(Context& context, HwAccess& hw, const ControllerChoice& choice,
                      ControllerList* list, int* index, int* exit_code);

// What the "Flash Header Ver." and "Flash Contains Option ROM" boxes show for one
// listed controller, and the status text the header reader left (empty if none).
struct FlashHeaderView {
  bool read = false;  // false: not a KTX740, its registers were left alone
  std::string version;
  std::string optionRom;
  std::string error;
};
// A function that the default filters list: the maker's vendor ID and the class code
// of a SATA AHCI controller.
bool IsKtx740(const ControllerEntry& entry);

// "%2d  LABEL  BAR5 %08X": controller i as `list` shows it.
std::string ListLine(const ConsoleSurface& surface, const ControllerList& list, int i);
// Reads the flash header of every listed KTX740 (of controller `only` alone when it
// is 0 or more). Functions that wider filters list are not touched: reading a flash
// writes command words into the function's BAR5 window, which on another device are
// registers of its own. On a terminal the reads show their progress on the error
// stream. The backend must be open (Context::Hardware).
// `poll` runs before every request, as FlashWatch::before_request.
std::vector<FlashHeaderView> ReadFlashHeaders(Context& context, const ControllerList& list,
                                              int only = -1,
                                              const std::function<void()>& poll = nullptr);

// True when `stream` is the standard output or error and that is a terminal.
bool IsTerminal(const std::ostream& stream);

// While one lives, what the header routines write to the standard output (the
// "No Version in Header" line) goes to the standard error instead, so that --json
// output stays JSON.
class StdoutToStderr {
 public:
  explicit StdoutToStderr(bool active);
  ~StdoutToStderr();
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  std::streambuf* saved_ = nullptr;
};

// The emulated machine keeps no request log for the flash commands: a 1 MiB read
// alone makes a million and a half requests, and nothing here looks at them.
void QuietMachine(BackendSession& session);

// The exit code for a run ended by a signal.
int SignalExitCode(int signal_number);

}  // namespace ktx::cli
