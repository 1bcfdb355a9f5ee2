// What the tool keeps of an update or erase from just before its Chip Erase until the
// flash is proven to hold what it should: a power cut, a crash or a kill in between
// leaves the record behind, and every later listing of that controller says so until
// an update (or erase) ends well. One small file per controller, in a folder only root
// (administrators on Windows) may write, or beside the emulated machine's flash file.
#pragma once

#include <string>

namespace ktx::session {

struct UnfinishedRecord {
  std::string action;      // "update" or "erase"
  std::string controller;  // its PCI location, "02:00.0"
  std::string version;     // update: the image's header version
  std::string sha256;      // update: the image's SHA-256
  std::string program;     // the program that began it
};

// Where the record of one controller lives.
struct UnfinishedPlace {
  std::string path;  // empty: no record is kept (an emulated flash held in memory)
  // The folder is the tool's own: made, for root or administrators only, when missing.
  bool ownFolder = false;
};

// What a listing says while the record stands: "the last update of this controller
// did not finish: update it again before rebooting".
std::string UnfinishedText(const UnfinishedRecord& record);

// The record as its file holds it ("key=value" lines), and back. Parse gives false
// for a text that is no record.
std::string UnfinishedFileText(const UnfinishedRecord& record);
bool ParseUnfinished(const std::string& text, UnfinishedRecord* record);

// Writes the record at `place` (made private, replaced whole, flushed to the disk);
// false with *error the system's account.
bool WriteUnfinished(const UnfinishedPlace& place, const UnfinishedRecord& record,
                     std::string* error);
// The record at `place`; false when there is none (or it cannot be read).
bool ReadUnfinished(const UnfinishedPlace& place, UnfinishedRecord* record);
// Removes it; nothing when there is none.
void RemoveUnfinished(const UnfinishedPlace& place);

// The platform's part: writes `contents` to `path` whole, replacing it, so that a cut
// leaves the old file or the new one; with `own_folder` the folder is made first when
// missing, only for root (administrators). False with *error.
bool WriteRecordFile(const std::string& path, const std::string& contents, bool own_folder,
                     std::string* error);

}  // namespace ktx::session
