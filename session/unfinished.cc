/*
 * Turns an update or erase record into key=value lines and back, and keeps it in a file at its
 * UnfinishedPlace. Writing hands the text to the platform's WriteRecordFile, reading takes the
 * whole file and parses it, and removing deletes it. An empty path makes writing succeed, reading
 * find nothing and removing do nothing.
 */
#include "session/unfinished.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ktx::session {
namespace {

constexpr char kActionKey[] = "action";
constexpr char kControllerKey[] = "controller";
constexpr char kVersionKey[] = "version";
constexpr char kSha256Key[] = "sha256";
constexpr char kProgramKey[] = "program";

// Line breaks would make a value two lines of the file.
std::string OneLine(std::string value) {
  // A break inside a value would start a new line, so "a\nb" is stored as "a b".
  for (char& c : value) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return value;
}

}  // namespace

std::string UnfinishedText(const UnfinishedRecord& record) {
  // Any action other than "erase" gets the update wording.
  if (record.action == "erase") {
    return "the last erase of this controller did not finish: erase or update it again "
           "before rebooting";
  }
  return "the last update of this controller did not finish: update it again before rebooting";
}

std::string UnfinishedFileText(const UnfinishedRecord& record) {
  std::string text;
  const auto line = [&text](const char* key, const std::string& value) {
    text += std::string(key) + "=" + OneLine(value) + "\n";
  };
  line(kActionKey, record.action);
  line(kControllerKey, record.controller);
  line(kVersionKey, record.version);
  line(kSha256Key, record.sha256);
  line(kProgramKey, record.program);
  return text;
}

bool ParseUnfinished(const std::string& text, UnfinishedRecord* record) {
  UnfinishedRecord parsed;
  std::istringstream lines(text);
  std::string line;
  // Lines without '=' and unknown keys are skipped, and a repeated key keeps its last value. A
  // value keeps everything after the first '=', so "program=a=b" gives "a=b".
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == kActionKey) parsed.action = value;
    if (key == kControllerKey) parsed.controller = value;
    if (key == kVersionKey) parsed.version = value;
    if (key == kSha256Key) parsed.sha256 = value;
    if (key == kProgramKey) parsed.program = value;
  }
  // A text whose action is neither word is no record, and *record is then left as it was.
  if (parsed.action != "update" && parsed.action != "erase") return false;
  *record = parsed;
  return true;
}

bool WriteUnfinished(const UnfinishedPlace& place, const UnfinishedRecord& record,
                     std::string* error) {
  if (place.path.empty()) return true;
  return WriteRecordFile(place.path, UnfinishedFileText(record), place.ownFolder, error);
}

bool ReadUnfinished(const UnfinishedPlace& place, UnfinishedRecord* record) {
  if (place.path.empty()) return false;
  // u8path takes the path's bytes as UTF-8 on every platform.
  std::ifstream in(std::filesystem::u8path(place.path), std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseUnfinished(text, record);
}

void RemoveUnfinished(const UnfinishedPlace& place) {
  if (place.path.empty()) return;
  std::error_code ignored;
  // The error code is dropped, so a missing or unremovable file goes unreported.
  std::filesystem::remove(std::filesystem::u8path(place.path), ignored);
}

}  // namespace ktx::session
