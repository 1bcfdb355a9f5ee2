// The Linux side of the flash log: the record's fields sent to the systemd journal
// (sd_journal_sendv), or, where there is no libsystemd or no journal to take them,
// its text to the syslog daemon through syslog(3).
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "session/flash_journal.h"
#include "session/flash_log.h"
#include "session/systemd_linux.h"

namespace ktx {
namespace {

// Where libsystemd sends to; the journal is there when journald has bound it.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// True when the journal took the fields. libsystemd drops them without a word when
// its socket is missing, so that is looked at first.
bool SendToJournal(const std::vector<std::string>& fields) {
  const SdJournal& sd = SdJournal::Get();
  if (!sd.failure.empty()) return false;
  struct stat socket_status;
  if (::stat(kJournalSocket, &socket_status) != 0 || !S_ISSOCK(socket_status.st_mode)) {
    return false;
  }
  std::vector<iovec> parts;
  parts.reserve(fields.size());
  for (const std::string& field : fields) {
    parts.push_back({const_cast<char*>(field.data()), field.size()});
  }
  return sd.sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

class SystemFlashLog : public FlashLog {
 public:
  void Write(const FlashRecord& record) override {
    if (SendToJournal(JournalFields(record))) return;
    // Nobody listening on /dev/log loses the record quietly (no LOG_CONS).
    openlog(kFlashLogIdent, LOG_PID, LOG_USER);
    syslog(LOG_USER | FlashRecordSeverity(record), "%s", FlashRecordText(record).c_str());
    closelog();
  }
};

}  // namespace

std::unique_ptr<FlashLog> MakeSystemFlashLog() { return std::make_unique<SystemFlashLog>(); }

}  // namespace ktx
