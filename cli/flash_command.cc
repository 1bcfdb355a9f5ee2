#include "cli/flash_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "cli/action_surface.h"
#include "cli/app.h"
#include "cli/flash_watch.h"
#include "flash/header.h"
#include "flash/number_text.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx::cli {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint32_t kSataAhciClass = 0x010601;
constexpr uint64_t kHeaderProgressStep = 16 * kKiB;  // redraw every 16 KiB read

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to `max_digits` hexadecimal digits at *pos, at most `limit`.
bool ReadHexField(const std::string& text, size_t* pos, size_t max_digits, unsigned limit,
                  unsigned* value) {
  size_t digits = 0;
  unsigned result = 0;
  while (*pos < text.size() && digits < max_digits && HexDigit(text[*pos]) >= 0) {
    result = result * 16 + static_cast<unsigned>(HexDigit(text[*pos]));
    ++*pos;
    ++digits;
  }
  if (digits == 0 || result > limit) return false;
  *value = result;
  return true;
}

}  // namespace

std::string ListLine(const ConsoleSurface& surface, const ControllerList& list, int i) {
  char line[128];
  std::snprintf(line, sizeof line, "%2d  %s  BAR5 %08X", i, surface.controllers()[i].c_str(),
                list.entries[i].bar5);
  return line;
}

void QuietMachine(BackendSession& session) {
  if (sim::Machine* machine = session.machine()) machine->set_recording(false);
}

void AddControllerOptions(CLI::App& command, ControllerChoice* choice) {
  CLI::Option* index =
      command.add_option("--controller", choice->index, "The controller, by its index in `list`")
          ->check(CLI::NonNegativeNumber);
  CLI::Option* at =
      command.add_option("--at", choice->at, "The controller at BB:DD.F (hexadecimal)");
  index->excludes(at);
}

bool ParseLocationText(const std::string& text, uint16_t* location) {
  std::string rest = text;
  if (rest.size() > 8 && rest.compare(0, 5, "0000:") == 0) rest = rest.substr(5);
  size_t pos = 0;
  unsigned bus = 0, device = 0, function = 0;
  if (!ReadHexField(rest, &pos, 2, 0xFF, &bus) || pos >= rest.size() || rest[pos++] != ':') {
    return false;
  }
  if (!ReadHexField(rest, &pos, 2, 0x1F, &device) || pos >= rest.size() || rest[pos++] != '.') {
    return false;
  }
  if (!ReadHexField(rest, &pos, 1, 7, &function) || pos != rest.size()) return false;
  *location = PackLocation(bus, device, function);
  return true;
}

bool ChooseController(Context& context, HwAccess& hw, const ControllerChoice& choice,
                      ControllerList* list, int* index, int* exit_code) {
  uint16_t at = 0;
  if (!choice.at.empty() && !ParseLocationText(choice.at, &at)) {
    *exit_code = context.Usage("--at: '" + choice.at +
                               "' is not a PCI function (BB:DD.F, hexadecimal; device 00-1F, "
                               "function 0-7)");
    return false;
  }
  try {
    ParseFilters(context.Filters());
  } catch (const ConvertError& e) {
    context.err() << e.what() << '\n';
    *exit_code = kExitUsage;
    return false;
  }
  ConsoleSurface& surface = context.surface();
  const size_t boxes_before = surface.messages().size();
  list->count = ScanControllers(hw, surface, *list);
  if (surface.messages().size() != boxes_before) {
    *exit_code = context.Failed();
    return false;
  }

  *exit_code = kExitNoController;
  if (choice.index >= 0) {
    if (choice.index < list->count) {
      *index = choice.index;
      return true;
    }
    context.err() << "ktx740upd: no controller " << choice.index << " (" << list->count
                  << " listed; see ktx740upd list)\n";
    return false;
  }
  if (!choice.at.empty()) {
    for (int i = 0; i < list->count; ++i) {
      if (list->entries[i].location == at) {
        *index = i;
        return true;
      }
    }
    context.err() << "ktx740upd: no listed controller at " << choice.at
                  << " (see ktx740upd list)\n";
    return false;
  }
  if (list->count == 0) {
    context.err() << "ktx740upd: no controller passes the filters\n";
    return false;
  }
  if (list->count > 1) {
    context.err() << "ktx740upd: " << list->count
                  << " controllers are listed; choose one with --controller N or --at BB:DD.F:\n";
    for (int i = 0; i < list->count; ++i) context.err() << ListLine(surface, *list, i) << '\n';
    *exit_code = kExitUsage;
    return false;
  }
  *index = 0;
  return true;
}

std::vector<FlashHeaderView> ReadFlashHeaders(Context& context, const ControllerList& list,
                                              int only, const std::function<void()>& poll) {
  std::vector<FlashHeaderView> views;
  BackendSession* session = context.session();
  if (session == nullptr) return views;
  QuietMachine(*session);
  FlashWatch watch(session->backend());
  watch.before_request = poll;
  HwAccess hw(&watch);
  ProgressLine progress(context.err());
  const bool terminal = IsTerminal(context.err());
  StdoutToStderr redirect(context.json());
  for (int i = 0; i < list.count; ++i) {
    if (only >= 0 && i != only) continue;
    if (!IsKtx740(list.entries[i])) {
      views.push_back(FlashHeaderView());
      continue;
    }
    watch.Watch(list.entries[i].bar5);
    watch.reset_bytes_read();
    if (terminal) {
      watch.on_read = [&progress, i](uint64_t bytes) {
        if (bytes % kHeaderProgressStep != 0) return;
        progress.Show(-1, "reading the flash header of controller " + std::to_string(i) + ": " +
                              std::to_string(bytes / kKiB) + " KiB");
      };
    }
    QuietSurface surface;
    ShowFlashHeader(hw, session->clock(), surface, list, i);
    progress.Clear();
    views.push_back({true, surface.field(Field::kFlashHeaderVersion),
                     surface.field(Field::kFlashHasOptionRom), surface.StatusLine()});
  }
  return views;
}

bool IsKtx740(const ControllerEntry& entry) {
  return entry.vendorId == MakerVendorId && entry.classCode == kSataAhciClass;
}

bool IsTerminal(const std::ostream& stream) {
  if (&stream == &std::cout) return isatty(STDOUT_FILENO) == 1;
  if (&stream == &std::cerr) return isatty(STDERR_FILENO) == 1;
  return false;
}

StdoutToStderr::StdoutToStderr(bool active) {
  if (active) saved_ = std::cout.rdbuf(std::cerr.rdbuf());
}

StdoutToStderr::~StdoutToStderr() {
  if (saved_ != nullptr) {
    std::cout.flush();
    std::cout.rdbuf(saved_);
  }
}

int SignalExitCode(int signal_number) { return 128 + signal_number; }

}  // namespace ktx::cli
