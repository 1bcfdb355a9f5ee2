// The system log's record of every flash action (update, erase, backup, compare), so
// that an administrator can find out later what was done to which card: on Linux the
// systemd journal, one field per item (session/flash_journal.h; journalctl -t
// ktx740upd), or syslog(3) where there is none; on Windows the Application event log,
// source ktx740upd.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ops/flash_action.h"

namespace ktx {

// The name the records carry: the syslog identifier and the event source.
inline constexpr char kFlashLogIdent[] = "ktx740upd";

// One flash action. Empty texts are left out of the record.
struct FlashRecord {
  std::string program;     // the program that acted: "ktx740upd", "ktx740upd-gui"
  std::string action;      // "update", "erase", "backup", "compare"
  std::string controller;  // its PCI location, "02:00.0"
  std::string versionBefore;  // the flash header's version before the action
  std::string versionAfter;   // ... and after it
  std::string image;          // the image's name as given (update, compare)
  std::string imageSha256;    // its bytes' SHA-256
  std::string file;           // the backup file (backup, update --backup-to)
  bool succeeded = false;
  std::string status;      // the action's last status text, or the failure's line
  std::string flashState;  // "untouched", "erased", "programmed", "differs", "done", "unchanged"
  std::string stateLine;   // what the operator was told about the flash after a failure
};

// The record as one line of "key=value" pairs; control characters become spaces, and
// a value with a space, a double quote or a backslash is put in double quotes, with
// its quotes as \" and its backslashes as \\. A backslash is thus always an escape
// inside quotes and never found outside them: a Windows path reads
// file="C:\\Backups\\old.bin", and no value can end its quotes early and add fields.
std::string FlashRecordText(const FlashRecord& record);
// One value as the record writes it.
std::string FlashRecordValue(const std::string& value);

// The record of an action RunFlashAction ran on the controller at `location` with
// `inputs`, ending with `report` and `succeeded`: everything but program and status.
// `version_before` is the flash header's version as read before the action (empty:
// not read), `image_version` the image's. What the flash holds after a failure that
// wrote to it is not known: versionAfter stays empty. False for an action that does
// not touch the flash (BackupHeader, an unknown one): nothing to record.
bool DescribeFlashAction(const FlashActionInputs& inputs, const FlashActionReport& report,
                         bool succeeded, uint16_t location, const std::string& version_before,
                         const std::string& image_version, FlashRecord* record);

// The record's word for where an action left the flash.
const char* FlashStateToken(const FlashActionReport& report);

class FlashLog {
 public:
  virtual ~FlashLog() = default;
  // Never throws; a log that cannot be reached loses the record and says nothing.
  virtual void Write(const FlashRecord& record) = 0;
};

// The system's log (defined per platform).
std::unique_ptr<FlashLog> MakeSystemFlashLog();

// Where a test's records go instead of a log.
using FlashRecordSink = std::function<void(const FlashRecord&)>;

// The log a front end writes to: one that passes every record to `double_for_tests`
// when it is set (emulated machine or not), else none (null) on the emulated machine,
// whose flash is a file nobody needs a record of, and the system's otherwise.
std::unique_ptr<FlashLog> FlashLogFor(bool emulated_machine,
                                      const FlashRecordSink& double_for_tests = {});

}  // namespace ktx
