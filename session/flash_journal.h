// The flash log's record as structured fields (the systemd journal's "FIELD=value"),
// one field per item of the record, so that "journalctl KTX740_CONTROLLER=02:00.0"
// finds one card's history and the history command reads the records back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session/flash_log.h"

namespace ktx {

// One item of the record: its journal field and its key (the FlashRecord member, and
// the key of the history's --json), and how it is read from and put into a record.
struct FlashRecordField {
  const char* journal;  // "KTX740_CONTROLLER"
  const char* key;      // "controller"
  std::string (*get)(const FlashRecord& record);
  void (*set)(FlashRecord* record, const std::string& value);
};

// Every item of the record, in the order of its text (FlashRecordText). A new item of
// FlashRecord is one row here.
const std::vector<FlashRecordField>& FlashRecordFields();

// The field that names the controller, by which the history picks one card's records.
inline constexpr char kFlashControllerField[] = "KTX740_CONTROLLER";

// The record's words for its result (KTX740_RESULT).
inline constexpr char kFlashResultSuccess[] = "success";
inline constexpr char kFlashResultFailure[] = "failure";

// The message ID of every record (journalctl MESSAGE_ID=...).
inline constexpr char kFlashMessageId[] = "c48703c6051447cbaba13dd88f5cfd70";

// Syslog severities (PRIORITY=, and syslog(3) with the facility user).
inline constexpr int kSeverityError = 3;
inline constexpr int kSeverityNotice = 5;
inline constexpr int kSeverityInfo = 6;

// The severity of a record: a failure is an error; an update or erase that changed
// the flash is a notice; a compare or backup that went well is information.
int FlashRecordSeverity(const FlashRecord& record);

// The fields that stand for the record in the journal, each "FIELD=value": MESSAGE
// (the record's text), MESSAGE_ID, PRIORITY, SYSLOG_IDENTIFIER (kFlashLogIdent, so
// that journalctl -t finds it), then the items of FlashRecordFields that are not
// empty, in their order.
std::vector<std::string> JournalFields(const FlashRecord& record);

// The record an entry of the journal holds: `field(NAME, &value)` gives the value of
// the entry's field NAME, false when the entry has none. False for an entry that is
// no flash record (it names no action).
bool RecordFromJournal(const std::function<bool(const char* name, std::string* value)>& field,
                       FlashRecord* record);

}  // namespace ktx
