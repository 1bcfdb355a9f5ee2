/*
 * Builds a flash record and its one-line text, and picks the log a front end writes records to.
 * DescribeFlashAction fills a record from an action's inputs and report. FlashRecordText joins the
 * record's non-empty items through Append and FlashRecordValue, which quotes and escapes each
 * value. FlashLogFor returns one of three logs: one that hands records to a test's sink, none at
 * all, or the platform's system log.
 */
#include "session/flash_log.h"

#include <utility>

#include "hw/pci.h"
#include "session/sha256.h"

namespace ktx {
namespace {

// Passes each record unchanged to the sink it holds; FlashLogFor makes one whenever a test sink is
// set.
class SinkLog : public FlashLog {
 public:
  explicit SinkLog(std::function<void(const FlashRecord&)> sink) : sink_(std::move(sink)) {}
  void Write(const FlashRecord& record) override { sink_(record); }

 private:
  std::function<void(const FlashRecord&)> sink_;
};

// Skips empty values, so an absent item leaves no key, and puts a space only between pairs, never
// before the first.
void Append(std::string* line, const char* key, const std::string& value) {
  if (value.empty()) return;
  if (!line->empty()) line->push_back(' ');
  *line += key;
  line->push_back('=');
  *line += FlashRecordValue(value);
}

}  // namespace

std::string FlashRecordValue(const std::string& value) {
  bool quote = false;
  std::string text;
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Control characters become spaces before the quoting test, so a line break also forces
    // quotes: "new\nresult=success" is written as "new result=success" inside quotes.
    if (u < 0x20 || u == 0x7F) c = ' ';
    if (c == ' ' || c == '"' || c == '\\') quote = true;
    if (c == '"' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  // Quotes only when needed, so "02:00.0" stays bare.
  return quote ? '"' + text + '"' : text;
}

std::string FlashRecordText(const FlashRecord& record) {
  std::string line;
  Append(&line, "action", record.action);
  Append(&line, "controller", record.controller);
  // The result is never empty, so every line carries it, even for a default record.
  Append(&line, "result", record.succeeded ? "success" : "failure");
  Append(&line, "versionBefore", record.versionBefore);
  Append(&line, "versionAfter", record.versionAfter);
  Append(&line, "image", record.image);
  Append(&line, "sha256", record.imageSha256);
  Append(&line, "file", record.file);
  Append(&line, "flashState", record.flashState);
  Append(&line, "status", record.status);
  Append(&line, "state", record.stateLine);
  Append(&line, "program", record.program);
  return line;
}

const char* FlashStateToken(const FlashActionReport& report) {
  // When the report says alreadyHeld, the token is "unchanged" whatever report.flash holds.
  return report.alreadyHeld ? "unchanged" : FlashStateToken(report.flash);
}

bool DescribeFlashAction(const FlashActionInputs& inputs, const FlashActionReport& report,
                         bool succeeded, uint16_t location, const std::string& version_before,
                         const std::string& image_version, FlashRecord* record) {
  // Only update and erase write the flash, so only they get a flashState, a stateLine on failure,
  // and a versionAfter that can differ from the version before.
  const bool writes = inputs.action == UpdateFlash || inputs.action == EraseFlash;
  switch (inputs.action) {
    case UpdateFlash:
      record->action = "update";
      break;
    case CompareFlash:
      record->action = "compare";
      break;
    case EraseFlash:
      record->action = "erase";
      break;
    case BackupSpecifiedSize:
      record->action = "backup";
      break;
    // Returns before anything is assigned, so the record is untouched for these actions.
    default:
      return false;
  }
  record->controller = LocationText(location);
  record->succeeded = succeeded;
  record->versionBefore = version_before;
  if (inputs.action == UpdateFlash || inputs.action == CompareFlash) {
    record->image = inputs.imagePath;
    if (inputs.imageBytes != nullptr) {
      // The hash is taken only when the image bytes are present; a null pointer leaves imageSha256
      // empty.
      record->imageSha256 = Sha256Hex(inputs.imageBytes->data(), inputs.imageBytes->size());
    }
  }
  if (inputs.action == BackupSpecifiedSize) record->file = inputs.backupPath;
  if (writes) record->flashState = FlashStateToken(report);
  if (!succeeded && writes) record->stateLine = FlashStateText(report.flash);
  if (!writes || report.alreadyHeld || (!succeeded && report.flash == FlashState::kUntouched)) {
    record->versionAfter = version_before;
  } else if (succeeded && inputs.action == UpdateFlash) {
    record->versionAfter = image_version;  // read back and found equal to the image
  } else if (succeeded) {
    record->versionAfter = "none (erased)";
  }
  return true;
}

std::unique_ptr<FlashLog> FlashLogFor(bool emulated_machine,
                                      const FlashRecordSink& double_for_tests) {
  // A test sink wins over both other choices, so tests capture records on the emulated machine
  // too.
  if (double_for_tests) return std::make_unique<SinkLog>(double_for_tests);
  // Null means there is no log: a caller must check before writing.
  if (emulated_machine) return nullptr;
  return MakeSystemFlashLog();
}

}  // namespace ktx
