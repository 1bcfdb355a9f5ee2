#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "session/flash_history.h"
#include "session/flash_journal.h"
#include "session/systemd_linux.h"

namespace ktx {
namespace {

constexpr char kCannotRead[] = "cannot read the system journal: ";
// Where journald keeps the system's journal files: persistent, then volatile.
constexpr const char* kJournalFolders[] = {"/var/log/journal", "/run/log/journal"};

// Why no journal file of the system could be opened.
std::string NoJournalFile() {
  bool any_folder = false;
  for (const char* folder : kJournalFolders) any_folder |= ::access(folder, F_OK) == 0;
  if (!any_folder) {
    return std::string("no journal on this machine (neither ") + kJournalFolders[0] + " nor " +
           kJournalFolders[1] + ")";
  }
  if (::geteuid() != 0) {
    return "its files are not readable by this user: run as root or as a member of the group "
           "systemd-journal or adm";
  }
  return std::string("no journal file in ") + kJournalFolders[0] + " or " + kJournalFolders[1];
}

class JournalFlashHistory : public FlashHistory {
 public:
  bool Read(const std::string& controller, std::vector<FlashHistoryEntry>* entries,
            std::string* failure) override {
    const SdJournal& sd = SdJournal::Get();
    if (!sd.failure.empty()) {
      *failure = kCannotRead + sd.failure;
      return false;
    }
    sd_journal* journal = nullptr;
    // The system's files only: the records come from root, and a user's own journal
    // would only hide that the system's cannot be read.
    int r = sd.open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
    if (r < 0) {
      *failure = kCannotRead + std::string(std::strerror(-r));
      return false;
    }
    uint64_t bytes = 0;
    if (sd.get_usage(journal, &bytes) < 0 || bytes == 0) {
      sd.close(journal);
      *failure = kCannotRead + NoJournalFile();
      return false;
    }
    // Matches on different fields must all hold. The records of root's processes
    // only: journald sets _UID itself, while any process may send the other fields.
    std::vector<std::string> matches = {std::string("SYSLOG_IDENTIFIER=") + kFlashLogIdent,
                                        "_UID=0"};
    if (!controller.empty())
      matches.push_back(std::string(kFlashControllerField) + "=" + controller);
    for (size_t i = 0; i < matches.size() && r >= 0; ++i) {
      r = sd.add_match(journal, matches[i].data(), matches[i].size());
    }
    std::vector<FlashHistoryEntry> found;
    while (r >= 0 && (r = sd.next(journal)) > 0) {
      FlashHistoryEntry entry;
      const auto field = [&sd, journal](const char* name, std::string* value) {
        const void* data = nullptr;
        size_t length = 0;
        if (sd.get_data(journal, name, &data, &length) < 0) return false;
        // "NAME=value"
        const size_t name_length = std::strlen(name) + 1;
        if (length < name_length) return false;
        value->assign(static_cast<const char*>(data) + name_length, length - name_length);
        return true;
      };
      if (!RecordFromJournal(field, &entry.record)) continue;
      uint64_t usec = 0;
      if (sd.get_realtime_usec(journal, &usec) >= 0) entry.realtimeUs = static_cast<int64_t>(usec);
      found.push_back(std::move(entry));
    }
    sd.close(journal);
    if (r < 0) {
      *failure = kCannotRead + std::string(std::strerror(-r));
      return false;
    }
    *entries = std::move(found);
    return true;
  }
};

}  // namespace

std::unique_ptr<FlashHistory> MakeSystemFlashHistory() {
  return std::make_unique<JournalFlashHistory>();
}

}  // namespace ktx
