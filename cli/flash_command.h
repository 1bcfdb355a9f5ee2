// What the flash commands (info, update, compare, erase, backup, and the flash
// columns of list) share: choosing the controller, reading the flash header, and
// running one action the way the window's Run button does.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output_stream.h"
#include "flash/controller.h"
#include "flash/spi.h"
#include "ops/flash_action.h"
#include "session/flash_run.h"

namespace CLI {
class App;
}

namespace ktx::cli {

// --controller N (the index in `list`) or --at BB:DD.F, as given.
struct ControllerChoice {
  std::string index;
  std::string at;
};
void AddControllerOptions(CLI::App& command, ControllerChoice* choice);

// The usage error of `option` (--at, config) for a `text` that ParseLocation refuses.
std::string NotALocation(const std::string& option, const std::string& text);

// Lists the controllers that pass the filters and picks the one of `choice`: the
// only one listed when none is chosen. Otherwise prints why (more than one listed:
// the list, exit 2; none listed or no such controller: exit 3) and returns false
// with *exit_code set. A chosen function whose flash must not be driven (see
// FlashRefusal) is refused with exit 3, before any of its registers is touched.
bool ChooseController(Context& context, HwAccess& hw, const ControllerChoice& choice,
                      ControllerList* list, int* index, int* exit_code);

// After a scan that filled all MaxControllers entries: whether a function beyond the
// last one also passes `filters`, i.e. the list was cut. Reads configuration space
// only. `safe_point`, when given, runs before each function is read and may throw to
// end the walk.
bool ListWasCut(HwAccess& hw, const ControllerList& list, const DiscoveryFilters& filters,
                const std::function<void()>& safe_point = nullptr);
// The note that says so.
extern const char kListCutNote[];

using session::FlashHeaderView;

// "%2d  LABEL  BAR5 %08X": controller i as `list` shows it.
std::string ListLine(const ConsoleSurface& surface, const ControllerList& list, int i);
// Reads the flash header of every listed KTX740 (of controller `only` alone when it
// is 0 or more). Functions whose flash must not be driven (FlashRefusal) are not
// touched. With `lock`, each controller's lock is taken around its read, and one
// that another process holds is left alone; without, the caller holds it. On a
// terminal the reads show their progress on the error stream. The backend must be
// open (Context::Hardware). `poll` runs at every safe point of the reads (before
// each status poll and data word, see SpiWatcher, and before the identification); it
// may throw to end them. With `identify` each flash read is also asked for its
// identification.
std::vector<FlashHeaderView> ReadFlashHeaders(Context& context, const ControllerList& list,
                                              int only = -1,
                                              const std::function<void()>& poll = nullptr,
                                              bool lock = true, bool identify = false);

// A flash command's failure as one line: the routine's text, then the reason after a
// colon; but a request the backend refused (the driver owns the BAR, lockdown, not
// root, the function has left the bus) is what went wrong, so its reason comes first,
// the routine's text after it in parentheses: "REASON. The flash was not asked
// ("STATUS")." when the refusal came before any register was reached, "REASON. The
// flash routine stopped there ("STATUS")." otherwise.
std::string FailureText(const std::string& status, const std::string& reason, bool backend_refused,
                        bool never_asked);

// "in use by process 1234 (ktx740upd)", or by another process when that is not known.
std::string InUseText(const LockAttempt& attempt);

// The exit code for a run ended by a signal.
int SignalExitCode(int signal_number);

}  // namespace ktx::cli
