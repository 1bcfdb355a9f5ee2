// history: the flash actions the system log recorded on this machine, oldest first
// (fwupd's get-history). Reads the log only: no backend is opened, no hardware touched.
#include <CLI/CLI.hpp>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/flash_command.h"
#include "hw/pci.h"
#include "session/flash_history.h"
#include "session/flash_journal.h"

namespace ktx::cli {
namespace {

// `usec` since 1970 as `format` gives it, in local time or UTC.
std::string TimeText(int64_t usec, const char* format, bool local) {
  const std::time_t seconds = static_cast<std::time_t>(usec / 1000000);
  // One thread: the static std::tm of localtime and gmtime is not shared.
  const std::tm* when = local ? std::localtime(&seconds) : std::gmtime(&seconds);
  char text[32];
  if (when == nullptr || std::strftime(text, sizeof text, format, when) == 0) return "?";
  return text;
}

// A value for one line: "-" when empty, control characters as spaces (a field of the
// journal may hold anything).
std::string Shown(std::string value) {
  if (value.empty()) return "-";
  for (char& c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return value;
}

std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// "2026-03-05 09:07:02  02:00.0  update   success  01.00.02.05 -> 01.00.03.00  STATUS"
std::string HistoryLine(const FlashHistoryEntry& entry) {
  const FlashRecord& r = entry.record;
  return TimeText(entry.realtimeUs, "%Y-%m-%d %H:%M:%S", true) + "  " +
         Padded(Shown(r.controller), 7) + "  " + Padded(Shown(r.action), 7) + "  " +
         (r.succeeded ? kFlashResultSuccess : kFlashResultFailure) + "  " + Shown(r.versionBefore) +
         " -> " + Shown(r.versionAfter) + "  " + Shown(r.status);
}

nlohmann::json HistoryJson(const FlashHistoryEntry& entry) {
  nlohmann::json record = {
      {"time", TimeText(entry.realtimeUs, "%Y-%m-%dT%H:%M:%SZ", false)},
      {"realtimeUs", entry.realtimeUs},
  };
  for (const FlashRecordField& field : FlashRecordFields()) {
    const std::string value = field.get(entry.record);
    record[field.key] = value.empty() ? nlohmann::json() : nlohmann::json(value);
  }
  return record;
}

// A count of records: 1 or more, at most 9 digits.
bool ParseCount(const std::string& text, size_t* count) {
  if (text.empty() || text.size() > 9) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value == 0) return false;
  *count = value;
  return true;
}

class HistoryCommand : public Command {
 public:
  const char* name() const override { return "history"; }
  const char* summary() const override {
    return "Show the flash actions (update, erase, backup, compare) recorded in the system "
           "journal, oldest first";
  }

  void Define(CLI::App& command) override {
    command.add_option("--at", at_, "Only the records of the controller at BB:DD.F (hexadecimal)");
    command.add_option("--lines", lines_, "Only the last N records");
  }

  int Run(Context& context) override {
    std::string controller;
    if (!at_.empty()) {
      uint16_t location = 0;
      if (!ParseLocation(at_, &location)) return context.Usage(NotALocation("--at", at_));
      controller = LocationText(location);  // as the records write it
    }
    size_t lines = 0;
    if (!lines_.empty() && !ParseCount(lines_, &lines)) {
      return context.Usage("--lines: '" + lines_ + "' is not a number of records (1, 2, ...)");
    }
    const FlashHistoryFactory& double_for_tests = context.options().backend_options.flashHistory;
    const std::unique_ptr<FlashHistory> history =
        double_for_tests ? double_for_tests() : MakeSystemFlashHistory();
    std::vector<FlashHistoryEntry> entries;
    std::string failure;
    if (!history->Read(controller, &entries, &failure)) return context.Fail(kExitFailed, failure);
    if (lines != 0 && entries.size() > lines) {
      entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(lines));
    }

    if (context.json()) {
      nlohmann::json records = nlohmann::json::array();
      for (const FlashHistoryEntry& entry : entries) records.push_back(HistoryJson(entry));
      context.result()["records"] = records;
      return kExitOk;
    }
    if (entries.empty()) {
      context.err() << "ktx740upd: no flash action recorded"
                    << (controller.empty() ? "" : " for " + controller) << '\n';
    }
    for (const FlashHistoryEntry& entry : entries) context.out() << HistoryLine(entry) << '\n';
    return kExitOk;
  }

 private:
  std::string at_;
  std::string lines_;
};

}  // namespace

std::unique_ptr<Command> MakeHistoryCommand() { return std::make_unique<HistoryCommand>(); }

}  // namespace ktx::cli
