// The file an emulated chip's contents live in, written through on every change, so
// that a later run (or another process that opens the file meanwhile) sees each change
// at once, and read again where the chip reads its cells, so that the chip sees what
// another process wrote meanwhile. The file stays a plain regular file that anyone may
// open and lock. Platform parts: flash_file_linux.cc (positioned reads and writes: a
// change is in the page cache at once, and a file cut short fails a call instead of
// ending the process as a mapping would) and flash_file_win.cc (the wide Windows calls
// on the UTF-8 path, so a name outside the ANSI code page works on every Windows
// version).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ktx::sim {

class FlashFile {
 public:
  // Opens the file at `path` (UTF-8), which must hold exactly contents->size() bytes,
  // and reads it into *contents; a missing file is created holding *contents. Null
  // with *error set when the file cannot be used, e.g. "flash file x.bin has 1000
  // bytes, the chip has 524288"; the file is then left as it was.
  static std::unique_ptr<FlashFile> Open(const std::string& path, std::vector<uint8_t>* contents,
                                         std::string* error);
  virtual ~FlashFile() = default;

  // Puts data[0..length) at `offset`; false when the system refused the write.
  virtual bool Write(uint32_t offset, const uint8_t* data, uint32_t length) = 0;
  // Reads the file's bytes [offset, offset + length) as they are now into data;
  // false when the file cannot give them all (cut short meanwhile).
  virtual bool Read(uint32_t offset, uint8_t* data, uint32_t length) = 0;
  // False once the file no longer has the chip's size (cut short under the tool).
  virtual bool Whole() const { return true; }
};

// The message texts both platforms share.
inline std::string FlashFileSizeError(const std::string& path, uint64_t file_size,
                                      uint64_t chip_size) {
  return "flash file " + path + " has " + std::to_string(file_size) + " bytes, the chip has " +
         std::to_string(chip_size);
}

}  // namespace ktx::sim
