// "The flash already holds this image" only when it holds what the update would
// leave (the image, then erased bytes over the chip), as two reads of it agree: a
// shorter image over a longer one is written, and so is a differing flash read
// with one register request lost anywhere in the read that decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_linux_testutil.h"
#include "flash/spi.h"
#include "sim/chip.h"
#include "sim/image_builder.h"
#include "sim/trace_testutil.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

constexpr uint32_t kBar5 = 0xFEBF0000;      // the first KTX740 of the emulated machine
constexpr uint32_t kSmallChip = 64 * 1024;  // identifies itself: read whole
constexpr char kChip[] = "size=64K";

std::vector<uint8_t> Erased(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0xFF);
  return bytes;
}

// What `list` says of the first controller's option ROM.
std::string ListedOptionRom(const Finished& list) {
  const std::string line = list.out.substr(0, list.out.find('\n'));
  return line.substr(line.rfind(": ") + 2);
}

TEST_F(CliProcessTest, UnchangedOnlyWhenTheFlashHoldsWhatTheUpdateLeaves) {
  // An image whose header points at an option ROM at 32 KiB, and its first 32 KiB
  // alone: there the header points at the bytes that follow it.
  const std::vector<uint8_t> longer =
      sim::ImageBuilder().Version(1, 2, 3, 4).OptionRomOffset(0x8000).OptionRom(0x800).Build();
  const std::vector<uint8_t> shorter(longer.begin(), longer.begin() + 0x8000);
  WriteBytes(Path("longer.bin"), longer);
  WriteBytes(Path("shorter.bin"), shorter);
  struct Case {
    const char* name;
    std::vector<uint8_t> flash;  // before
    const char* image;
    std::string flash_state;
    std::string status;
    std::string option_rom;  // as `list` shows it afterwards
  };
  const Case cases[] = {
      {"a shorter image over a longer one with an option ROM", Erased(longer, kSmallChip),
       "shorter.bin", "done", "SPI Flash Updated Successfully.", "No"},
      {"a longer image over a shorter one", Erased(shorter, kSmallChip), "longer.bin", "done",
       "SPI Flash Updated Successfully.", "Yes"},
      {"the same image", Erased(longer, kSmallChip), "longer.bin", "unchanged",
       "The flash already holds this image; nothing was written", "Yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("flash0.bin"), c.flash);
    const Finished update =
        Spawn({Backend(kChip), "--json", "update", Path(c.image), "--controller", "0"});
    EXPECT_EQ(update.code, 0) << update.err;
    const auto result = nlohmann::json::parse(update.out);
    EXPECT_EQ(result["flashState"], c.flash_state);
    EXPECT_EQ(result["status"], c.status);
    const std::vector<uint8_t> image = ReadBytes(Path(c.image));
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Erased(image, kSmallChip));
    EXPECT_EQ(ListedOptionRom(Spawn({Backend(kChip), "list"})), c.option_rom);
  }
}

// A 4 KiB image and a flash that holds it but for four bytes where the image has
// 0xFF. Lost there (an address write dropped: the word before, 0xFF too, is read
// again; a load: all ones), one request could make one read of the flash look like
// the image. The requests to lose come from the trace of the update without a fault:
// those of the changed word, the Read Data command, and loads spread over the read.
TEST_F(CliProcessTest, ALostRequestInTheDecidingReadNeverSaysUnchanged) {
  constexpr uint32_t kChanged = 0xC00;
  const std::vector<uint8_t> image = Erased(image_, 4096);
  ASSERT_TRUE(std::all_of(image.begin() + kChanged, image.begin() + kChanged + 8,
                          [](uint8_t b) { return b == 0xFF; }));
  WriteBytes(Path("image4k.bin"), image);
  std::vector<uint8_t> differing = Erased(image, kSmallChip);
  std::fill(differing.begin() + kChanged, differing.begin() + kChanged + 4, 0x00);

  WriteBytes(Path("flash0.bin"), differing);
  const std::string chip_and_trace = std::string(kChip) + ",trace=" + Path("trace.txt");
  ASSERT_EQ(
      Spawn({Backend(chip_and_trace), "update", Path("image4k.bin"), "--controller", "0"}).code, 0);
  std::vector<sim::TraceEntry> entries;
  std::string bad;
  ASSERT_TRUE(sim::ReadTrace(Path("trace.txt"), &entries, &bad)) << bad;
  // The read that decides: from the action's Read Identification to its Chip Erase.
  long long identified = -1;
  long long erase = -1;
  for (const sim::SpiTransaction& t : sim::SpiTransactions(entries, kBar5)) {
    if (t.opcode == sim::kOpReadId && erase < 0) identified = t.number;
    if (t.opcode == sim::kOpChipErase && erase < 0) erase = t.number;
  }
  ASSERT_GT(identified, 0);
  ASSERT_GT(erase, identified);
  std::vector<long long> loads;
  long long read_command = -1;
  long long changed_address = -1;
  long long changed_load = -1;
  uint32_t command = 0;
  for (const sim::TraceEntry& e : entries) {
    if (e.kind == "st" && e.address == kBar5 + kSpiCommand) command = e.value;
    if (e.number <= identified || e.number >= erase) continue;
    if (e.kind == "st" && e.address == kBar5 + kSpiCommand && e.value == kSpiCmdReadData &&
        read_command < 0) {
      read_command = e.number;
    }
    if (e.kind == "st" && e.address == kBar5 + kSpiAddress && e.value == kChanged) {
      changed_address = e.number;
    }
    // The data words; the status polls between them are loads too.
    if (e.kind == "ld" && e.address == kBar5 + kSpiData && command == kSpiCmdReadData) {
      loads.push_back(e.number);
      if (changed_address >= 0 && changed_load < 0) changed_load = e.number;
    }
  }
  ASSERT_GT(read_command, identified);
  ASSERT_GT(changed_address, read_command);
  ASSERT_GT(changed_load, changed_address);
  // The whole chip is read once, a word at a time, before the erase.
  ASSERT_EQ(loads.size(), kSmallChip / 4);
  std::vector<long long> lost = {read_command, changed_address, changed_load};
  for (size_t k = 0; k < 5; ++k) lost.push_back(loads[k * (loads.size() - 1) / 4]);

  for (const long long request : lost) {
    SCOPED_TRACE("request " + std::to_string(request));
    WriteBytes(Path("flash0.bin"), differing);
    const Finished update =
        Spawn({Backend(std::string(kChip) + ",failrequest=" + std::to_string(request)), "--json",
               "update", Path("image4k.bin"), "--controller", "0"});
    EXPECT_EQ(update.code, 0) << update.err;
    const auto result = nlohmann::json::parse(update.out);
    EXPECT_EQ(result["flashState"], "done");
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Erased(image, kSmallChip));
  }
}

}  // namespace
}  // namespace ktx::cli
