// list: the controllers that pass the filters, as the controller combo box holds them.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/flash_command.h"
#include "flash/controller.h"
#include "flash/number_text.h"
#include "hw/pci.h"

namespace ktx::cli {
namespace {

// A flash field for JSON: null where the flash was not read.
nlohmann::json Shown(const FlashHeaderView& view, const std::string& text) {
  return view.read ? nlohmann::json(text) : nlohmann::json();
}

// A text for JSON: null when empty.
nlohmann::json Text(const std::string& text) {
  return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

// The flash's identification for JSON: null where it was not asked; `bytes` null
// where the answer names no chip.
nlohmann::json Chip(const FlashHeaderView& view) {
  if (!view.chipAsked) return nlohmann::json();
  return {{"id", view.chip.Text()},
          {"bytes", view.chip.Plausible() ? nlohmann::json(view.chip.size()) : nlohmann::json()}};
}

// The record of an update or erase that did not finish, for JSON: null when none.
nlohmann::json Unfinished(const FlashHeaderView& view) {
  if (view.unfinished.empty()) return nlohmann::json();
  const session::UnfinishedRecord& record = view.unfinishedRecord;
  return {{"action", record.action},
          {"imageVersion", Text(record.version)},
          {"imageSha256", Text(record.sha256)},
          {"program", Text(record.program)},
          {"text", view.unfinished}};
}

class ListCommand : public Command {
 public:
  const char* name() const override { return "list"; }
  const char* summary() const override {
    return "List the controllers that pass the filters: index, label, BAR5, and the header "
           "version and option ROM in each one's flash";
  }

  int Run(Context& context) override {
    // A filter text that does not convert is a usage error, shown as the error box
    // shows it, before the backend is opened.
    DiscoveryFilters filters;
    int exit_code = kExitOk;
    if (!context.ParsedFilters(&filters, &exit_code)) return exit_code;
    HwAccess* hw = context.Hardware(&exit_code);
    if (hw == nullptr) return exit_code;

    ControllerList list;
    ConsoleSurface& surface = context.surface();
    const size_t boxes_before = surface.messages().size();
    // A signal noted meanwhile ends the listing at the walk's next function or the
    // flash reads' next safe point.
    const std::function<void()> safe_point = [&context] { context.CheckStop(); };
    list.count = ScanControllers(*hw, surface, list, safe_point);
    if (surface.messages().size() != boxes_before) return context.Failed();
    const bool cut = ListWasCut(*hw, list, filters, safe_point);
    // The flash-side boxes of each controller, as the window fills them on selection.
    const std::vector<FlashHeaderView> flash =
        ReadFlashHeaders(context, list, -1, safe_point, true, true);

    if (context.json()) {
      nlohmann::json entries = nlohmann::json::array();
      for (int i = 0; i < list.count; ++i) {
        const ControllerEntry& entry = list.entries[i];
        entries.push_back({{"index", i},
                           {"label", surface.controllers()[i]},
                           {"bus", entry.bus},
                           {"device", entry.device},
                           {"function", entry.function},
                           {"location", LocationText(entry.location)},
                           {"vendorId", entry.vendorId},
                           {"deviceId", entry.deviceId},
                           {"classCode", entry.classCode},
                           {"bar5", entry.bar5},
                           {"flashHeaderVersion", Shown(flash[i], flash[i].version)},
                           {"flashContainsOptionRom", Shown(flash[i], flash[i].optionRom)},
                           {"flashStatus", flash[i].read || !flash[i].error.empty()
                                               ? nlohmann::json(flash[i].error)
                                               : nlohmann::json()},
                           {"flashNotRead", Text(flash[i].notRead)},
                           {"flashReason", Text(flash[i].reason)},
                           {"flashChip", Chip(flash[i])},
                           {"unfinished", Unfinished(flash[i])}});
      }
      context.result()["controllers"] = entries;
      context.result()["truncated"] = cut;
    }
    if (cut) context.err() << "ktx740upd: " << kListCutNote << '\n';
    // Everything is shown first; a flash that could not be read, or whose last update
    // did not finish, then fails the run, so that a script never takes a missing or
    // partial header for the flash's own.
    int unread = 0, unfinished = 0;
    for (const FlashHeaderView& view : flash) {
      unread += view.failed ? 1 : 0;
      unfinished += view.unfinished.empty() ? 0 : 1;
    }
    const int code = unread == 0 && unfinished == 0 ? kExitOk : kExitFailed;
    if (unread != 0) {
      context.Record(std::to_string(unread) + (unread == 1 ? " flash" : " flashes") +
                     " could not be read");
    } else if (unfinished != 0) {
      context.Record("the last update of " + std::to_string(unfinished) +
                     (unfinished == 1 ? " controller" : " controllers") + " did not finish");
    }
    if (context.json()) return code;
    if (list.count == 0) context.err() << "ktx740upd: no controller passes the filters\n";
    for (int i = 0; i < list.count; ++i) {
      context.out() << ListLine(surface, list, i);
      if (flash[i].read) {
        context.out() << "  Flash Header Ver.: " << flash[i].version
                      << "  Flash Contains Option ROM: " << flash[i].optionRom;
      } else if (!flash[i].error.empty()) {
        context.out() << "  Flash not read: " << flash[i].error;
      } else if (IsKtx740(list.entries[i])) {
        context.out() << "  Flash not read: " << flash[i].notRead;
      }
      context.out() << '\n';
      if (!flash[i].unfinished.empty()) context.out() << "    " << flash[i].unfinished << '\n';
      if (!flash[i].error.empty()) {
        context.err() << "ktx740upd: controller " << i << ": "
                      << FailureText(flash[i].error, flash[i].reason, !flash[i].reason.empty(),
                                     flash[i].refusedAtOnce)
                      << '\n';
      }
    }
    return code;
  }
};

}  // namespace

std::unique_ptr<Command> MakeListCommand() { return std::make_unique<ListCommand>(); }

}  // namespace ktx::cli
