/*
 * Maps each item of a FlashRecord to a journal field of its own through one table whose rows hold
 * a field name, a key, and a getter and setter. JournalFields walks the table to write a record
 * after four fixed fields, and RecordFromJournal walks the same table to read one back. An item
 * with a row is therefore both written and read back. The severity, chosen from the result and the
 * action, becomes the PRIORITY field.
 */
#include "session/flash_journal.h"

namespace ktx {

namespace {

// A row for a text member of the record.
template <std::string FlashRecord::*member>
FlashRecordField TextField(const char* journal, const char* key) {
  // The member pointer is a template argument, so neither lambda captures anything and both
  // convert to the plain function pointers that FlashRecordField holds.
  return {journal, key, [](const FlashRecord& r) { return r.*member; },
          [](FlashRecord* r, const std::string& value) { r->*member = value; }};
}

}  // namespace

const std::vector<FlashRecordField>& FlashRecordFields() {
  // Built once, on the first call, and kept for the life of the program; its order is the order in
  // which JournalFields writes the items.
  static const std::vector<FlashRecordField> fields = {
      TextField<&FlashRecord::action>("KTX740_ACTION", "action"),
      TextField<&FlashRecord::controller>(kFlashControllerField, "controller"),
      {"KTX740_RESULT", "result",
       [](const FlashRecord& r) {
         // This getter never returns empty text, so JournalFields always writes KTX740_RESULT,
         // even for a record whose succeeded keeps its default of false.
         return std::string(r.succeeded ? kFlashResultSuccess : kFlashResultFailure);
       },
       [](FlashRecord* r, const std::string& value) {
         // Any text other than kFlashResultSuccess reads as a failure; a missing field also leaves
         // succeeded at false.
         r->succeeded = value == kFlashResultSuccess;
       }},
      TextField<&FlashRecord::versionBefore>("KTX740_VERSION_BEFORE", "versionBefore"),
      TextField<&FlashRecord::versionAfter>("KTX740_VERSION_AFTER", "versionAfter"),
      TextField<&FlashRecord::image>("KTX740_IMAGE", "image"),
      TextField<&FlashRecord::imageSha256>("KTX740_IMAGE_SHA256", "imageSha256"),
      TextField<&FlashRecord::file>("KTX740_FILE", "file"),
      TextField<&FlashRecord::flashState>("KTX740_FLASH_STATE", "flashState"),
      TextField<&FlashRecord::status>("KTX740_STATUS", "status"),
      TextField<&FlashRecord::stateLine>("KTX740_STATE_LINE", "stateLine"),
      TextField<&FlashRecord::program>("KTX740_PROGRAM", "program"),
  };
  return fields;
}

int FlashRecordSeverity(const FlashRecord& record) {
  if (!record.succeeded) return kSeverityError;
  // Example: a successful compare gets kSeverityInfo (6) and a successful erase gets
  // kSeverityNotice (5); any failure gets kSeverityError (3), whatever the action.
  return record.action == "update" || record.action == "erase" ? kSeverityNotice : kSeverityInfo;
}

std::vector<std::string> JournalFields(const FlashRecord& record) {
  std::vector<std::string> fields = {
      "MESSAGE=" + FlashRecordText(record),
      std::string("MESSAGE_ID=") + kFlashMessageId,
      "PRIORITY=" + std::to_string(FlashRecordSeverity(record)),
      std::string("SYSLOG_IDENTIFIER=") + kFlashLogIdent,
  };
  for (const FlashRecordField& field : FlashRecordFields()) {
    const std::string value = field.get(record);
    // Empty items leave no field behind, and reading back leaves such a member at its default.
    if (!value.empty()) fields.push_back(std::string(field.journal) + "=" + value);
  }
  return fields;
}

bool RecordFromJournal(const std::function<bool(const char* name, std::string* value)>& field,
                       FlashRecord* record) {
  FlashRecord found;
  for (const FlashRecordField& item : FlashRecordFields()) {
    std::string value;
    if (field(item.journal, &value)) item.set(&found, value);
  }
  // An entry that names no action is no flash record. The output is only assigned after this
  // check, so a rejected entry leaves it as it was.
  if (found.action.empty()) return false;
  *record = found;
  return true;
}

}  // namespace ktx
