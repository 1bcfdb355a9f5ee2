// libFuzzer target: the header image parser and the file classification, on images
// of every length. Built with -DKTX740_FUZZ=ON by clang; run by scripts/fuzz.sh.
//
// Regression corpus, flash/fuzz_corpus: two well-formed seeds (header-with-rom,
// bare-option-rom) and the inputs with which this target caught a reader that ran
// past the data: a file too short for the two words (short-empty, short-one-byte), a
// flagged entry cut off by the end (end-marker-entry-cut), a version field cut off
// (version-field-cut), an option-ROM offset at the last byte (signature-at-last-byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "flash/header.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const uint32_t length = static_cast<uint32_t>(size);

  std::string version;
  uint8_t flag = 0;
  bool absent = false;
  const bool found = ktx::parse_header_version(data, length, &version, &flag, &absent);
  Check(found == !version.empty());
  Check(!(found && absent));
  Check(version.size() <= 15);
  Check(flag <= 1);

  const ktx::HeaderFileInfo info = ktx::ClassifyHeaderFile(data, length);
  Check(info.usable == !info.version.empty());
  Check(info.hasOptionRom <= 1);
  Check(length >= ktx::kHeaderMinFileSize || !info.usable);
  return 0;
}
