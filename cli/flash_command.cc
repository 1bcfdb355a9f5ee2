/*
 * Holds the helpers the flash commands share. ChooseController parses --controller or --at,
 * converts the filters, scans the controllers, checks through ListWasCut whether the 64-entry list
 * was cut, picks one entry, and refuses functions whose flash must not be driven. ReadFlashHeaders
 * then reads the header of each listed controller, or of one of them, through the session, drawing
 * a progress line on a terminal. FailureText and InUseText compose the status texts these commands
 * print.
 */
#include "cli/flash_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/action_surface.h"
#include "cli/app.h"
#include "flash/header.h"
#include "flash/number_text.h"
#include "hw/pci.h"
#include "session/flash_watch.h"

namespace ktx::cli {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kHeaderProgressStep = 16 * kKiB;  // redraw every 16 KiB read

// "7" and the like: a list index, and nothing else.
bool ParseIndex(const std::string& text, int* index) {
  // At most 9 digits keeps the value below 1,000,000,000, within an int.
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *index = value;
  return true;
}

// The function at `location` as the scan would list it, when it is there and passes
// `filters`. Reads configuration space only.
bool ReadEntryAt(HwAccess& hw, uint16_t location, const DiscoveryFilters& filters,
                 ControllerEntry* entry) {
  ControllerEntry read;
  if (!ReadControllerEntry(hw, location, &read) || !FunctionPresent(read)) return false;
  // A filter of 0 means that box imposes no condition.
  if (filters.vendor != 0 && filters.vendor != read.vendorId) return false;
  if (filters.class_code != 0 && filters.class_code != read.classCode) return false;
  *entry = read;
  return true;
}

}  // namespace

const char kListCutNote[] =
    "only the first 64 controllers are listed; more pass the filters (narrow them with "
    "--vendor and --class)";

// Index, combo box label and BAR5, e.g. index 3 gives " 3  <label>  BAR5 " followed by 8 hex
// digits.
std::string ListLine(const ConsoleSurface& surface, const ControllerList& list, int i) {
  char line[128];
  std::snprintf(line, sizeof line, "%2d  %s  BAR5 %08X", i, surface.controllers()[i].c_str(),
                list.entries[i].bar5);
  return line;
}

void AddControllerOptions(CLI::App& command, ControllerChoice* choice) {
  CLI::Option* index = command.add_option("--controller", choice->index,
                                          "The controller, by its index in `list` (0, 1, ...)");
  CLI::Option* at =
      command.add_option("--at", choice->at, "The controller at BB:DD.F (hexadecimal)");
  // The parser rejects --controller and --at given together.
  index->excludes(at);
}

std::string NotALocation(const std::string& option, const std::string& text) {
  return option + ": '" + text +
         "' is not a PCI function (BB:DD.F, hexadecimal; device 00-1F, function 0-7)";
}

bool ChooseController(Context& context, HwAccess& hw, const ControllerChoice& choice,
                      ControllerList* list, int* index, int* exit_code) {
  int chosen = -1;
  if (!choice.index.empty() && !ParseIndex(choice.index, &chosen)) {
    *exit_code = context.Usage("--controller: expected a list index (0, 1, ...)");
    return false;
  }
  uint16_t at = 0;
  if (!choice.at.empty() && !ParseLocation(choice.at, &at)) {
    *exit_code = context.Usage(NotALocation("--at", choice.at));
    return false;
  }
  DiscoveryFilters filters;
  if (!context.ParsedFilters(&filters, exit_code)) return false;
  ConsoleSurface& surface = context.surface();
  // The scan reports failure only by showing a message box, so a change in their count means it
  // failed.
  const size_t boxes_before = surface.messages().size();
  const std::function<void()> safe_point = [&context] { context.CheckStop(); };
  list->count = ScanControllers(hw, surface, *list, safe_point);
  if (surface.messages().size() != boxes_before) {
    *exit_code = context.Failed();
    return false;
  }
  const bool cut = ListWasCut(hw, *list, filters, safe_point);
  if (cut) context.result()["truncated"] = true;

  *index = -1;
  bool beyond_list = false;
  std::string missing;
  // An index is looked up in the scanned list only; anything at or past list->count is reported as
  // missing.
  if (chosen >= 0) {
    if (chosen < list->count) {
      *index = chosen;
    } else {
      missing = "no controller " + std::to_string(chosen) + " (" + std::to_string(list->count) +
                " listed; see ktx740upd list)";
    }
  } else if (!choice.at.empty()) {
    for (int i = 0; i < list->count && *index < 0; ++i) {
      if (list->entries[i].location == at) *index = i;
    }
    // The list's limit is the combo box's: a command that names its controller
    // reaches one beyond it. The list then holds that controller alone.
    ControllerEntry beyond;
    // A controller missing from the list can exist only if the list was cut; it is read directly
    // and must still pass the filters.
    if (*index < 0 && cut && ReadEntryAt(hw, at, filters, &beyond)) {
      // The list is overwritten to hold that controller alone, so index 0 names it.
      list->entries[0] = beyond;
      list->count = 1;
      *index = 0;
      beyond_list = true;
    }
    if (*index < 0) missing = "no listed controller at " + choice.at + " (see ktx740upd list)";
  } else if (list->count == 0) {
    missing = "no controller passes the filters";
  } else if (list->count > 1) {
    context.err() << "ktx740upd: " << list->count
                  << " controllers are listed; choose one with --controller N or --at BB:DD.F:\n";
    for (int i = 0; i < list->count; ++i) context.err() << ListLine(surface, *list, i) << '\n';
    context.Record(std::to_string(list->count) + " controllers are listed; choose one");
    *exit_code = kExitUsage;
    return false;
  } else {
    *index = 0;
  }
  if (*index < 0) {
    *exit_code = context.Fail(kExitNoController, missing);
    if (cut) context.err() << "ktx740upd: " << kListCutNote << '\n';
    return false;
  }

  const ControllerEntry& entry = list->entries[*index];
  // A controller reached beyond the list has no list index, so "controller" is null.
  context.result()["controller"] = beyond_list ? nlohmann::json() : nlohmann::json(*index);
  context.result()["location"] = LocationText(entry.location);
  const std::string refusal = FlashRefusal(entry);
  // A refused function ends the run before anything is written to it.
  if (!refusal.empty()) {
    *exit_code = context.Fail(kExitNoController, "refusing " + LocationText(entry.location) + ": " +
                                                     refusal + "; nothing was touched");
    return false;
  }
  return true;
}

bool ListWasCut(HwAccess& hw, const ControllerList& list, const DiscoveryFilters& filters,
                const std::function<void()>& safe_point) {
  // A list shorter than the limit was never cut. Otherwise the walk resumes just past the last
  // listed location; when that location is 0xFFFF nothing lies beyond.
  if (list.count < MaxControllers) return false;
  const uint32_t next = list.entries[MaxControllers - 1].location + 1u;
  if (next > 0xFFFF) return false;
  bool more = false;
  const PciWalkFailure failure = ForEachFunction(
      hw, static_cast<uint16_t>(next), PciWalk::kIdentity,
      [&](const PciFunctionId& id) {
        // Returning true continues the walk; the first function that passes both filters stops it.
        if (filters.vendor != 0 && filters.vendor != id.vendor) return true;
        if (filters.class_code != 0 && filters.class_code != id.classCode) return true;
        more = true;
        return false;
      },
      safe_point);
  // A walk that failed counts as not cut.
  return failure == PciWalkFailure::kNone && more;
}

std::string FailureText(const std::string& status, const std::string& reason, bool backend_refused,
                        bool never_asked) {
  // Unrefused: "status: reason". Refused, with reason "claimed?", status "s" and never_asked:
  // "claimed? The flash was not asked ("s")."
  if (reason.empty()) return status;
  if (!backend_refused) return status + ": " + reason;
  // A reason may end as a sentence already ("... a driver claimed it?").
  const bool ended = reason.back() == '.' || reason.back() == '?' || reason.back() == '!';
  const std::string sentence = ended ? reason + " " : reason + ". ";
  const std::string said = status.empty() ? "" : " (\"" + status + "\")";
  return sentence + (never_asked ? "The flash was not asked" : "The flash routine stopped there") +
         said + ".";
}

std::string InUseText(const LockAttempt& attempt) {
  // The named holder when the lock attempt reports one, otherwise "another process".
  return "in use by " + (attempt.holder.empty() ? std::string("another process") : attempt.holder);
}

namespace {

// The header reads' safe points, where `poll` runs, and their words.
class ReadWatcher : public SpiWatcher {
 public:
  // poll_ keeps a reference, so the function passed must outlive the watcher.
  explicit ReadWatcher(const std::function<void()>& poll) : poll_(poll) {}

  void SafePoint() override {
    if (poll_) poll_();
  }
  void WordRead() override {
    bytes += 4;
    if (on_read) on_read(bytes);
  }

  // Flash bytes read since the caller last set it, 4 per data word.
  uint64_t bytes = 0;
  std::function<void(uint64_t)> on_read;

 private:
  const std::function<void()>& poll_;
};

}  // namespace

std::vector<FlashHeaderView> ReadFlashHeaders(Context& context, const ControllerList& list,
                                              int only, const std::function<void()>& poll,
                                              bool lock, bool identify) {
  std::vector<FlashHeaderView> views;
  BackendSession* session = context.session();
  // Without an opened session (Hardware not yet called, or failed) nothing is read.
  if (session == nullptr) return views;
  ReadWatcher reads(poll);
  ProgressLine progress(context.err());
  const bool terminal = IsTerminal(context.err());
  for (int i = 0; i < list.count; ++i) {
    // `only` below 0 reads every listed controller; otherwise just that index.
    if (only >= 0 && i != only) continue;
    // A function whose flash must not be driven is not looked at again; a KTX740's
    // flash that cannot be reached is one not read.
    const std::string refusal = FlashRefusal(list.entries[i]);
    if (!refusal.empty()) {
      FlashHeaderView view;
      view.present = true;
      view.entry = list.entries[i];
      view.notRead = refusal;
      // Only a KTX740 left unread counts as failed; another refused function is listed without a
      // header.
      view.failed = IsKtx740(view.entry);
      views.push_back(view);
      continue;
    }
    // Reset per controller so each progress line counts from 0.
    reads.bytes = 0;
    if (terminal) {
      reads.on_read = [&progress, i](uint64_t bytes) {
        // 16 KiB is 4096 words; bytes grow by 4, so every step lands exactly on a multiple.
        if (bytes % kHeaderProgressStep != 0) return;
        progress.Show(-1, "reading the flash header of controller " + std::to_string(i) + ": " +
                              std::to_string(bytes / kKiB) + " KiB");
      };
    }
    QuietSurface surface;
    surface.printed = &context.status();
    session::HeaderReadOptions options;
    options.lock = lock;
    options.identify = identify;
    options.watcher = &reads;
    views.push_back(
        session::ReadFlashHeaderAt(*session, list.entries[i].location, surface, options));
    // The progress line is cleared after each controller so later output starts on a clean line.
    progress.Clear();
  }
  return views;
}

// The shell convention, e.g. signal 2 gives 130.
int SignalExitCode(int signal_number) { return 128 + signal_number; }

}  // namespace ktx::cli
