#include "ops/flash_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flash/number_text.h"
#include "ops/flash_action_testutil.h"
#include "sim/image_builder.h"

namespace ktx {
namespace {

using namespace flash_action_testutil;  // NOLINT

const std::vector<uint8_t> kImage = Pattern(1000, 13, 1);

std::vector<std::string> UpdateProgress() {
  std::vector<std::string> texts = {"", "Wait WIP become zero", "programming flash",
                                    "Updating flash"};
  std::string dots = "Updating flash";
  for (int i = 0; i < 9; ++i) texts.push_back(dots += ".");
  texts.push_back("Complete flash update.");
  return texts;
}

TEST(FlashActionTest, UpdateProgramsVerifiesAndSelectsTheController) {
  Rig rig("update");
  rig.list_.count = 2;
  rig.list_.entries[1] = rig.list_.entries[0];
  rig.list_.selectedIndex = 0;
  rig.Run(rig.Update(kImage), 1);

  std::vector<std::string> expected = UpdateProgress();
  expected.push_back("SPI Flash Updated Successfully.");
  EXPECT_EQ(rig.surface_.StatusLog(), expected);
  EXPECT_EQ(rig.surface_.messages, std::vector<std::string>{kUpdatedNotice});
  // The status text is in place before the box is shown.
  const std::vector<std::string>& log = rig.surface_.log;
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "status:SPI Flash Updated Successfully.");
  EXPECT_EQ(log.back(), std::string("dialog:") + kUpdatedNotice);
  EXPECT_EQ(rig.list_.selectedIndex, 1);
  EXPECT_TRUE(rig.succeeded_);
  EXPECT_EQ(rig.surface_.gauge, 100);
  EXPECT_EQ(rig.surface_.gauge_log.front(), 0);  // (0 + 1) * 100 / 1000
  EXPECT_TRUE(std::is_sorted(rig.surface_.gauge_log.begin(), rig.surface_.gauge_log.end()));
  EXPECT_EQ(rig.chip().contents(), FlashImage(kImage, kChipSize));
  EXPECT_EQ(rig.tap_.erases, 1);
  EXPECT_EQ(rig.tap_.programmed_words, 250);
  EXPECT_EQ(rig.report_.flash, FlashState::kDone);
  EXPECT_FALSE(rig.running_);
}

// The caller's checked bytes are what is programmed and compared; the path only
// names the image, and a file that has changed since (or gone) makes no difference.
TEST(FlashActionTest, CheckedBytesAreUsedAndThePathIsNotOpened) {
  for (int action : {UpdateFlash, CompareFlash}) {
    Rig rig("checked");
    FlashActionInputs inputs = rig.File(action, Pattern(1000, 3, 3));
    const std::vector<uint8_t> checked =
        action == UpdateFlash
            ? kImage
            : std::vector<uint8_t>(rig.before().begin(), rig.before().begin() + 64);
    inputs.imageBytes = &checked;
    rig.Run(inputs);
    EXPECT_TRUE(rig.succeeded_) << rig.surface_.status;
    if (action == UpdateFlash) {
      EXPECT_EQ(rig.chip().contents(), FlashImage(kImage, kChipSize));
    }
    fs::remove(inputs.imagePath);
    rig.Run(inputs);
    EXPECT_TRUE(rig.succeeded_) << rig.surface_.status;
  }
}

TEST(FlashActionTest, UpdateOfAnImageThatEndsInsideAWordPadsWithErasedBytes) {
  for (size_t length : {1u, 2u, 3u, 1001u, 1003u}) {
    Rig rig("pad" + std::to_string(length));
    const std::vector<uint8_t> image = Pattern(length, 5, 0);
    rig.Run(rig.Update(image));
    EXPECT_EQ(rig.surface_.status, "SPI Flash Updated Successfully.") << length;
    EXPECT_EQ(rig.chip().contents(), FlashImage(image, kChipSize)) << length;
    EXPECT_EQ(rig.tap_.programmed_words, static_cast<int>((length + 3) / 4)) << length;
  }
}

// An image with what an update meets: a header, padding of 0xFF words, a lone 0xFF
// word inside data, words with one byte that is not 0xFF, and an end inside a word
// whose bytes are 0xFF.
std::vector<uint8_t> PaddedImage() {
  std::vector<uint8_t> image = Pattern(1003, 13, 1);
  for (size_t k = 0; k < image.size(); ++k) {
    if (image[k] == 0xFF) image[k] = 0x5A;  // no 0xFF word by chance
  }
  std::fill(image.begin() + 64, image.begin() + 908, 0xFF);
  image[903] = 0x00;                                          // FF FF FF 00
  image[904] = 0x7F;                                          // 7F FF FF FF
  std::fill(image.begin() + 920, image.begin() + 924, 0xFF);  // a lone word
  std::fill(image.begin() + 1000, image.end(), 0xFF);         // the last word, padded
  return image;
}

// The window programs every word; the command line (skipErasedWords) leaves the words
// that are all 0xFF as the erase left them. Its requests are the window's without the
// program transactions of those words, word for word; the status texts, the gauge and
// the read-back of every byte are the same. A chip that programs at once makes every
// wait one status read, so each word's transaction has the same length.
TEST(FlashActionTest, TheCommandLineSkipsTheWordsTheEraseWrote) {
  const std::vector<uint8_t> image = PaddedImage();
  std::vector<uint32_t> kept;  // addresses of the words that are not all 0xFF
  for (uint32_t i = 0; i < image.size(); i += 4) {
    bool erased = true;
    for (uint32_t k = i; k < i + 4; ++k) erased = erased && (k >= image.size() || image[k] == 0xFF);
    if (!erased) kept.push_back(i);
  }
  // 16 of the header, the two at 900 and 904, three up to 920 and 19 after it.
  ASSERT_EQ(kept.size(), 40u);

  sim::ChipOptions chip = Rig::DefaultChip();
  chip.program_word_us = 0;
  chip.erase_us = 2000;
  struct Run {
    std::vector<std::string> requests;
    std::vector<uint32_t> programmed;  // addresses, in order
    std::vector<size_t> ends;          // request count after each programmed word
    std::vector<std::string> statuses;
    std::vector<int> gauges;
    int read_commands = 0;
    uint32_t words = 0;
  };
  const auto update = [&](bool skip) {
    Rig rig(skip ? "skip" : "all", chip);
    rig.machine_.set_recording(true);
    Run run;
    rig.tap_.on_access = [&](const Access& access) {
      if (access.store && access.command == kSpiCmdPageProgram &&
          access.physical == kBar5 + kSpiAddress) {
        run.programmed.push_back(access.value);
      }
      if (access.Is(kSpiCmdPageProgram, true)) {
        run.ends.push_back(rig.machine_.requests().size() + 1);  // with its unmap
      }
    };
    FlashActionInputs inputs = rig.Update(image);
    inputs.skipErasedWords = skip;
    rig.Run(inputs);
    EXPECT_TRUE(rig.succeeded_) << rig.surface_.status;
    EXPECT_EQ(rig.chip().contents(), FlashImage(image, kChipSize));
    EXPECT_EQ(rig.report_.flash, FlashState::kDone);
    run.requests = rig.machine_.RequestStrings();
    run.statuses = rig.surface_.StatusLog();
    run.gauges = rig.surface_.gauge_log;
    run.read_commands = rig.tap_.read_commands;
    run.words = rig.report_.wordsProgrammed;
    return run;
  };
  const Run all = update(false);
  const Run skip = update(true);

  // In the order they are programmed: the first word last.
  const auto first_word_last = [](std::vector<uint32_t> addresses) {
    if (!addresses.empty() && addresses.front() == 0) {
      addresses.erase(addresses.begin());
      addresses.push_back(0);
    }
    return addresses;
  };
  std::vector<uint32_t> every;
  for (uint32_t i = 0; i < image.size(); i += 4) every.push_back(i);
  every = first_word_last(every);
  kept = first_word_last(kept);
  EXPECT_EQ(all.programmed, every);
  EXPECT_EQ(all.words, every.size());
  EXPECT_EQ(skip.programmed, kept);
  EXPECT_EQ(skip.words, kept.size());
  EXPECT_EQ(skip.statuses, all.statuses);
  EXPECT_EQ(skip.gauges, all.gauges);  // by address, across the whole image
  EXPECT_EQ(skip.read_commands, all.read_commands);

  // The window's sequence without the skipped words' transactions.
  ASSERT_EQ(all.ends.size(), every.size());
  const size_t length = all.ends[1] - all.ends[0];
  std::vector<bool> dropped(all.requests.size(), false);
  for (size_t w = 0; w < every.size(); ++w) {
    if (w > 0) {
      ASSERT_EQ(all.ends[w] - all.ends[w - 1], length) << w;
    }
    if (std::find(kept.begin(), kept.end(), every[w]) != kept.end()) continue;
    for (size_t r = all.ends[w] - length; r < all.ends[w]; ++r) dropped[r] = true;
  }
  std::vector<std::string> expected;
  for (size_t r = 0; r < all.requests.size(); ++r) {
    if (!dropped[r]) expected.push_back(all.requests[r]);
  }
  EXPECT_EQ(skip.requests, expected);
}

// A bit the erase left at 0 in a word that is not programmed fails the read-back's
// compare, as it does when the word is programmed (a program cycle only clears bits).
TEST(FlashActionTest, ABitTheEraseLeftAt0FailsTheCompareEitherWay) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip" : "all");
    Rig rig(skip ? "stuck-skip" : "stuck-all");
    rig.tap_.on_access = [&](const Access& access) {
      if (access.Is(kSpiCmdChipErase, true)) rig.chip().WriteBytes(500, {0xEF});
    };
    const std::vector<uint8_t> image = PaddedImage();
    FlashActionInputs inputs = rig.Update(image);
    inputs.skipErasedWords = skip;
    rig.Run(inputs);
    EXPECT_FALSE(rig.succeeded_);
    EXPECT_EQ(rig.surface_.status, "Comparision is failed");
    EXPECT_EQ(rig.report_.flash, FlashState::kDiffers);
    EXPECT_TRUE(rig.surface_.messages.empty());
  }
}

TEST(FlashActionTest, CompareCoversTheFileOnly) {
  Rig rig("compare");
  // The flash holds the file followed by other data.
  const std::vector<uint8_t> prefix(rig.before().begin(), rig.before().begin() + 777);
  rig.Run(rig.File(CompareFlash, prefix));
  EXPECT_EQ(rig.surface_.StatusLog(),
            (std::vector<std::string>{"", "Compared SPI Flash successfully"}));
  EXPECT_EQ(rig.surface_.gauge_log, std::vector<int>{100});
  EXPECT_TRUE(rig.surface_.messages.empty());
  EXPECT_EQ(rig.chip().contents(), rig.before());
  EXPECT_EQ(rig.tap_.erases + rig.tap_.programmed_words, 0);
}

TEST(FlashActionTest, CompareAgainstAnErasedFlash) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* status;
  } cases[] = {
      {"image", kImage, "Comparision is failed"},
      {"erased bytes", std::vector<uint8_t>(100, 0xFF), "Compared SPI Flash successfully"},
      {"last byte differs",
       [] {
         std::vector<uint8_t> file(100, 0xFF);
         file.back() = 0xFE;
         return file;
       }(),
       "Comparision is failed"},
  };
  for (const Case& c : cases) {
    Rig rig("erased", Rig::DefaultChip(), {});
    rig.Run(rig.File(CompareFlash, c.file));
    EXPECT_EQ(rig.surface_.status, c.status) << c.name;
    const bool ok = std::string(c.status) == "Compared SPI Flash successfully";
    EXPECT_EQ(rig.succeeded_, ok) << c.name;
    EXPECT_EQ(rig.surface_.gauge_log, ok ? std::vector<int>{100} : std::vector<int>{}) << c.name;
  }
}

TEST(FlashActionTest, EraseWipesTheChipAndKeepsTheSelection) {
  Rig rig("erase");
  rig.list_.selectedIndex = 0;
  FlashActionInputs inputs;
  inputs.action = EraseFlash;
  rig.Run(inputs);
  EXPECT_EQ(rig.surface_.StatusLog(), (std::vector<std::string>{"", "Wait WIP become zero",
                                                                "Checking that the flash is blank",
                                                                "SPI Flash Erased successfully"}));
  EXPECT_TRUE(rig.succeeded_);
  EXPECT_EQ(rig.surface_.gauge_log, std::vector<int>{100});
  EXPECT_EQ(rig.surface_.log.back(), std::string("dialog:") + kErasedNotice);
  EXPECT_EQ(rig.chip().contents(), std::vector<uint8_t>(kChipSize, 0xFF));
  EXPECT_EQ(rig.list_.selectedIndex, 0);
  EXPECT_EQ(rig.report_.flash, FlashState::kDone);
}

TEST(FlashActionTest, BackupOf64KiBIsTheFlashsFirst64KiB) {
  sim::ChipOptions chip;  // 512 KiB: the backup stops well inside it
  const std::vector<uint8_t> flash = Pattern(chip.size, 11, 5);
  for (const char* size : {"64", " 64", "0x40", "$40"}) {
    Rig rig("backup64", chip, flash);
    // An existing file of that name is replaced.
    WriteBytes(rig.Path("backup.bin"), std::vector<uint8_t>(100000, 0x5A));
    rig.Run(rig.Backup(size));
    EXPECT_EQ(rig.surface_.StatusLog(),
              (std::vector<std::string>{"", "Backup SPI flash successfully"}))
        << size;
    EXPECT_TRUE(rig.succeeded_) << size;
    EXPECT_EQ(rig.surface_.gauge_log, std::vector<int>{100}) << size;
    const std::vector<uint8_t> backup = ReadBytes(rig.Path("backup.bin"));
    EXPECT_EQ(backup.size(), 65536u) << size;
    EXPECT_TRUE(backup == std::vector<uint8_t>(flash.begin(), flash.begin() + 65536)) << size;
    // Nothing but the backup is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir_), fs::directory_iterator()), 1) << size;
  }
}

TEST(FlashActionTest, BackupSizeThatIsNotAWholeNumberLeavesTheRunner) {
  for (const char* size : {"64 ", "", "abc", "1.5"}) {
    Rig rig("convert");
    EXPECT_THROW(rig.Run(rig.Backup(size)), ConvertError) << size;
    EXPECT_EQ(rig.tap_.read_commands, 0) << size;
    EXPECT_FALSE(fs::exists(rig.Path("backup.bin"))) << size;
    EXPECT_FALSE(rig.running_) << size;
  }
}

TEST(FlashActionTest, HeaderBackupDoesNothingAfterThePresenceCheck) {
  Rig rig("header");
  FlashActionInputs inputs;
  inputs.action = BackupHeader;
  inputs.backupPath = rig.Path("backup.bin");
  rig.Run(inputs);
  EXPECT_EQ(rig.surface_.StatusLog(), std::vector<std::string>{""});
  EXPECT_TRUE(rig.succeeded_);
  EXPECT_TRUE(rig.surface_.gauge_log.empty());
  EXPECT_EQ(rig.tap_.status_reads, 1);
  EXPECT_EQ(rig.tap_.read_commands, 0);
  EXPECT_FALSE(fs::exists(rig.Path("backup.bin")));
}

// Every way an action fails, with what the operator sees and what the flash holds.
// The chip's answer to Read Identification sets the size an erase reads back, the
// time it may take and how much a backup copies; a chip that gives no plausible
// answer keeps the 16 MiB rules.
TEST(FlashActionTest, TheChipsSizeBoundsEraseAndBackup) {
  constexpr uint32_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    uint32_t size;
    bool identifies;
    uint64_t erase_us;
    const char* backup_kb;  // null: an erase
    bool ok;
    std::string status;
    int read_commands;    // spi_read runs: 64 KiB each while an erase reads back
    uint64_t min_ms;      // virtual time the action took, at least
    uint64_t max_ms;      // and at most
    size_t backup_bytes;  // the file's size
  };
  const Case cases[] = {
      {"erase: 4 MiB chip that takes 50 s", 4 * kMiB, true, 50000000, nullptr, true,
       "SPI Flash Erased successfully", 64, 50000, 64000, 0},
      {"erase: 4 MiB chip that does not identify", 4 * kMiB, false, 50000000, nullptr, false,
       "Error! Wait wip0 failed after Erase SPI Flash!!", 0, 33000, 34000, 0},
      {"erase: 4 MiB chip slower than its 64 s", 4 * kMiB, true, 70000000, nullptr, false,
       "Error! Wait wip0 failed after Erase SPI Flash!!", 0, 64000, 65000, 0},
      {"erase: 64 KiB chip", 64 * 1024, true, 1500000, nullptr, true,
       "SPI Flash Erased successfully", 1, 1500, 2000, 0},
      {"erase: 512 KiB chip that does not identify: 1 MiB read back", 512 * 1024, false, 1500000,
       nullptr, true, "SPI Flash Erased successfully", 16, 1500, 2000, 0},
      {"erase: 32 KiB chip: an implausible size", 32 * 1024, true, 1500000, nullptr, true,
       "SPI Flash Erased successfully", 16, 1500, 2000, 0},
      {"backup: 128 KB of a 64 KiB chip", 64 * 1024, true, 0, "128", true,
       "Backup SPI flash successfully (64 KB: the whole flash chip)", 2, 0, 100, 64 * 1024},
      {"backup: 64 KB of a 64 KiB chip", 64 * 1024, true, 0, "64", true,
       "Backup SPI flash successfully", 2, 0, 100, 64 * 1024},
      {"backup: 128 KB of a 64 KiB chip that does not identify", 64 * 1024, false, 0, "128", true,
       "Backup SPI flash successfully", 3, 0, 100, 128 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ChipOptions chip = Rig::DefaultChip();
    chip.size = c.size;
    chip.identifies = c.identifies;
    if (c.erase_us != 0) chip.erase_us = c.erase_us;
    const std::vector<uint8_t> flash = Pattern(c.size, 7, 3);
    Rig rig("chip-size", chip, flash);
    FlashActionInputs inputs;
    inputs.action = EraseFlash;
    if (c.backup_kb != nullptr) inputs = rig.Backup(c.backup_kb);
    rig.Run(inputs);
    EXPECT_EQ(rig.succeeded_, c.ok);
    EXPECT_EQ(rig.surface_.status, c.status);
    EXPECT_GE(rig.elapsed_ms_, c.min_ms);
    EXPECT_LE(rig.elapsed_ms_, c.max_ms);
    EXPECT_TRUE(rig.report_.identifyAsked);
    EXPECT_EQ(rig.report_.chip.Plausible(), c.identifies && c.size >= 64 * 1024);
    if (c.backup_kb == nullptr) {
      EXPECT_EQ(rig.tap_.read_commands, c.read_commands);
      if (c.ok) {
        EXPECT_TRUE(rig.chip().contents() == std::vector<uint8_t>(c.size, 0xFF));
      }
      continue;
    }
    // Read twice, in one piece and then in 64 KiB pieces.
    EXPECT_EQ(rig.tap_.read_commands, c.read_commands);
    const std::vector<uint8_t> backup = ReadBytes(inputs.backupPath);
    ASSERT_EQ(backup.size(), c.backup_bytes);
    for (size_t i = 0; i < backup.size(); ++i) {
      ASSERT_EQ(backup[i], flash[i % flash.size()]) << i;
    }
    EXPECT_EQ(rig.report_.backupCappedTo,
              c.backup_bytes < 128 * 1024 && c.backup_kb[0] == '1' ? c.backup_bytes : 0u);
  }
  EXPECT_EQ(ChipEraseWaitMs(0), 33000u);
  EXPECT_EQ(ChipEraseWaitMs(2 * kMiB), 33000u);
  EXPECT_EQ(ChipEraseWaitMs(4 * kMiB), 64000u);
  EXPECT_EQ(ChipEraseWaitMs(16 * kMiB), 256000u);
}

TEST(FlashActionTest, Failures) {
  const auto after_status_reads = [](int n) {
    return [n](const Tap& tap, const Access& a) {
      return a.Is(kSpiCmdReadStatus, false) && tap.status_reads == n;
    };
  };
  const auto after_words = [](int n) {
    return [n](const Tap& tap, const Access& a) {
      return a.Is(kSpiCmdPageProgram, true) && tap.programmed_words == n;
    };
  };
  const auto after_erase = [](const Tap&, const Access& a) { return a.Is(kSpiCmdChipErase, true); };
  // The first word goes last: three words programmed are those at 4, 8 and 12, and
  // the flash's first word still reads as erased.
  std::vector<uint8_t> programmed_3_words(kChipSize, 0xFF);
  std::copy(kImage.begin() + 4, kImage.begin() + 16, programmed_3_words.begin() + 4);
  const std::vector<uint8_t> erased(kChipSize, 0xFF);
  const std::vector<uint8_t> too_large((16u << 20) + 1, 0x5A);
  const std::vector<uint8_t> no_bytes;
  const std::vector<uint8_t> larger_than_chip(kChipSize + 4, 0x5A);
  std::vector<uint8_t> stuck_image = FlashImage(kImage, kChipSize);
  for (size_t i = 1; i < kImage.size(); i += 4) stuck_image[i] |= 0x01;  // bit 8 of each word

  std::vector<uint8_t> erased_but_one = erased;
  erased_but_one[0x1234] = 0x00;
  const auto lose = [](uint32_t command) {
    return [command](Rig& r, FlashActionInputs&) {
      r.tap_.lose_store = [command](const Access& a) { return a.Is(command, true); };
    };
  };
  const auto no_engine = [](Rig& r, FlashActionInputs&) { r.machine_.RemoveSpiEngine(kLocation); };

  enum FlashAfter {
    kUntouched,
    kErased,
    kThreeWords,
    kImageWritten,
    kStuckBits,
    kNotErased,     // as it was, though the report has to allow for an erase
    kErasedButOne,  // erased but for the byte at 0x1234
  };
  struct Case {
    const char* name;
    int action;
    std::function<void(Rig&, FlashActionInputs&)> arrange;
    std::string status;  // %s: the image path
    FlashAfter flash;
    int gauge;              // where it ends; -1: never moved
    uint64_t min_ms;        // virtual time the action took, at least
    uint64_t erase_us = 0;  // the chip's erase time when not the default
  };
  const Case cases[] = {
      {"no chip: update", UpdateFlash,
       [](Rig& r, FlashActionInputs&) { r.chip().set_present(false); },
       "Error! No flash or flash is invalid!!", kUntouched, -1, 2000},
      {"no chip: compare", CompareFlash,
       [](Rig& r, FlashActionInputs&) { r.chip().set_present(false); },
       "Error! No flash or flash is invalid!!", kUntouched, -1, 2000},
      {"no chip: erase", EraseFlash,
       [](Rig& r, FlashActionInputs&) { r.chip().set_present(false); },
       "Error! No flash or flash is invalid!!", kUntouched, -1, 2000},
      {"no chip: backup", BackupSpecifiedSize,
       [](Rig& r, FlashActionInputs&) { r.chip().set_present(false); },
       "Error! No flash or flash is invalid!!", kUntouched, -1, 2000},
      {"no chip: header backup", BackupHeader,
       [](Rig& r, FlashActionInputs&) { r.chip().set_present(false); },
       "Error! No flash or flash is invalid!!", kUntouched, -1, 2000},
      {"no chip: unknown action", 5,
       [](Rig& r, FlashActionInputs&) { r.chip().set_present(false); },
       "Error! No flash or flash is invalid!!", kUntouched, -1, 2000},
      {"WIP stuck from the start", UpdateFlash,
       [](Rig& r, FlashActionInputs&) { r.chip().set_wip_stuck(true); },
       "Error! Wait wip0 failed!!", kUntouched, -1, 2000},
      {"update: WIP stuck before the erase", UpdateFlash,
       [&](Rig& r, FlashActionInputs&) { r.StickWipAfter(after_status_reads(1)); },
       "Error! Wait wip0 failed!!", kUntouched, -1, 1000},
      {"update: WIP stuck after the erase", UpdateFlash,
       [&](Rig& r, FlashActionInputs&) { r.StickWipAfter(after_erase); },
       "Error! Wait wip0 failed!!", kErased, -1, 33000},
      {"update: chip erase slower than 33 s", UpdateFlash, [](Rig&, FlashActionInputs&) {},
       "Error! Wait wip0 failed!!", kErased, -1, 33000, 40000000},
      {"update: WIP stuck after three words", UpdateFlash,
       [&](Rig& r, FlashActionInputs&) { r.StickWipAfter(after_words(3)); }, "Update is failed",
       kThreeWords, (12 + 1) * 100 / 1000, 1000},
      {"update: bits that will not program", UpdateFlash,
       [](Rig& r, FlashActionInputs&) { r.chip().set_stuck_bits(0x00000100); },
       "Comparision is failed", kStuckBits, 100, 0},
      {"update: flash unreadable after programming", UpdateFlash,
       [&](Rig& r, FlashActionInputs&) { r.FailDataAfter(after_words(250)); },
       "Read SPI flash failed", kImageWritten, 100, 2000},
      {"update: no image loaded", UpdateFlash,
       [](Rig&, FlashActionInputs& in) { in.imageBytes = nullptr; }, "Source file(%s) NOT exist!\n",
       kUntouched, -1, 0},
      {"update: an empty image", UpdateFlash,
       [&](Rig&, FlashActionInputs& in) { in.imageBytes = &no_bytes; },
       "Source file(%s) is empty!\n", kUntouched, -1, 0},
      // Three address bytes reach 16 MiB, so a longer image is refused before any buffer
      // is allocated.
      {"update: image of 16 MiB and one byte", UpdateFlash,
       [&](Rig&, FlashActionInputs& in) { in.imageBytes = &too_large; },
       "Source file(%s) is too large: a flash holds at most 16 MiB!\n", kUntouched, -1, 0},
      {"compare: image of 16 MiB and one byte", CompareFlash,
       [&](Rig&, FlashActionInputs& in) { in.imageBytes = &too_large; },
       "Source file(%s) is too large: a flash holds at most 16 MiB!\n", kUntouched, -1, 0},
      {"update: no memory for the buffers", UpdateFlash, [](Rig&, FlashActionInputs&) {},
       "Error! Not enough memory!!", kUntouched, -1, 0},
      {"compare: no image loaded", CompareFlash,
       [](Rig&, FlashActionInputs& in) { in.imageBytes = nullptr; }, "Source file(%s) NOT exist!\n",
       kUntouched, -1, 0},
      {"compare: an empty image", CompareFlash,
       [&](Rig&, FlashActionInputs& in) { in.imageBytes = &no_bytes; },
       "Source file(%s) is empty!\n", kUntouched, -1, 0},
      {"compare: flash unreadable", CompareFlash,
       [&](Rig& r, FlashActionInputs&) { r.FailDataAfter(after_status_reads(1)); },
       "Read SPI flash failed", kUntouched, -1, 2000},
      {"erase: WIP stuck before the erase", EraseFlash,
       [&](Rig& r, FlashActionInputs&) { r.StickWipAfter(after_status_reads(1)); },
       "Error! Wait wip0 failed!!", kUntouched, -1, 2000},
      {"erase: WIP stuck after the erase", EraseFlash,
       [&](Rig& r, FlashActionInputs&) { r.StickWipAfter(after_erase); },
       "Error! Wait wip0 failed after Erase SPI Flash!!", kErased, -1, 33000},
      {"backup: flash unreadable", BackupSpecifiedSize,
       [&](Rig& r, FlashActionInputs&) { r.FailDataAfter(after_status_reads(1)); },
       "Error! Failed to read from flash!!", kUntouched, -1, 2000},
      {"backup: folder of the target missing", BackupSpecifiedSize,
       [](Rig& r, FlashActionInputs& in) { in.backupPath = r.Path("missing/backup.bin"); },
       "Error! Fail to create/open backup file!!", kUntouched, -1, 0},
      {"backup: target is a folder", BackupSpecifiedSize,
       [](Rig&, FlashActionInputs& in) { fs::create_directory(in.backupPath); },
       "Error! Fail to create/open backup file!!", kUntouched, -1, 0},
      {"backup: empty target name", BackupSpecifiedSize,
       [](Rig&, FlashActionInputs& in) { in.backupPath.clear(); },
       "Error! Fail to create/open backup file!!", kUntouched, -1, 0},
      {"backup: size 0", BackupSpecifiedSize,
       [](Rig&, FlashActionInputs& in) { in.backupSizeText = "0"; },
       "Error! Backup size is invalid!!", kUntouched, -1, 0},
      {"backup: size -5", BackupSpecifiedSize,
       [](Rig&, FlashActionInputs& in) { in.backupSizeText = "-5"; },
       "Error! Backup size is invalid!!", kUntouched, -1, 0},
      {"backup: size of 4 GiB", BackupSpecifiedSize,
       [](Rig&, FlashActionInputs& in) { in.backupSizeText = "4194304"; },
       "Error! Backup size is invalid!!", kUntouched, -1, 0},
      {"backup: largest size", BackupSpecifiedSize,
       [](Rig&, FlashActionInputs& in) { in.backupSizeText = "2147483647"; },
       "Error! Backup size is invalid!!", kUntouched, -1, 0},
      {"backup: no memory for 4 GiB - 1 KiB", BackupSpecifiedSize,
       [](Rig&, FlashActionInputs& in) { in.backupSizeText = "4194303"; },
       "Error! Not enough memory!!", kUntouched, -1, 0},
      // Each step proven on the chip.
      {"update: image larger than the chip", UpdateFlash,
       [&](Rig&, FlashActionInputs& in) { in.imageBytes = &larger_than_chip; },
       "Source file(%s) is too large: the flash chip holds 64 KB!\n", kUntouched, -1, 0},
      {"erase: Write Enable lost on the way", EraseFlash, lose(kSpiCmdWriteEnable),
       "Error! Write Enable did not latch, the flash is unchanged!!", kUntouched, -1, 0},
      {"update: Write Enable lost on the way", UpdateFlash, lose(kSpiCmdWriteEnable),
       "Error! Write Enable did not latch, the flash is unchanged!!", kUntouched, -1, 0},
      {"erase: Chip Erase lost on the way", EraseFlash, lose(kSpiCmdChipErase),
       "Error! Erase failed: the flash is not blank after the erase!!", kNotErased, -1, 0},
      {"erase: a byte stays programmed", EraseFlash,
       [](Rig& r, FlashActionInputs&) {
         r.tap_.on_access = [&r](const Access& a) {
           if (a.Is(kSpiCmdChipErase, true)) r.chip().WriteBytes(0x1234, {0x00});
         };
       },
       "Error! Erase failed: the flash is not blank after the erase!!", kErasedButOne, -1, 1500},
      {"erase: flash unreadable after the erase", EraseFlash,
       [&](Rig& r, FlashActionInputs&) {
         r.FailDataAfter([](const Tap&, const Access& a) {
           return a.store && a.physical == kBar5 + kSpiCommand && a.value == kSpiCmdReadData;
         });
       },
       "Error! Failed to read the flash after the erase!!", kErased, -1, 1500},
      {"erase: no SPI engine behind BAR5", EraseFlash, no_engine,
       "Error! Nothing was done: no SPI flash answers at BAR5!!", kUntouched, -1, 0},
      {"update: no SPI engine behind BAR5", UpdateFlash, no_engine,
       "Error! Nothing was done: no SPI flash answers at BAR5!!", kUntouched, -1, 0},
      {"backup: no SPI engine behind BAR5", BackupSpecifiedSize, no_engine,
       "Error! Nothing was done: no SPI flash answers at BAR5!!", kUntouched, -1, 0},
      {"backup: an address lost in the first read", BackupSpecifiedSize,
       [](Rig& r, FlashActionInputs&) {
         auto addresses = std::make_shared<int>(0);
         r.tap_.lose_store = [addresses](const Access& a) {
           return a.store && a.physical == kBar5 + kSpiAddress && ++*addresses == 11;
         };
       },
       "Error! Two reads of the flash differ, no backup written!!", kUntouched, -1, 0},
      {"backup: an address lost in the second read", BackupSpecifiedSize,
       [](Rig& r, FlashActionInputs&) {
         auto addresses = std::make_shared<int>(0);
         r.tap_.lose_store = [addresses](const Access& a) {
           return a.store && a.physical == kBar5 + kSpiAddress && ++*addresses == 4096 + 11;
         };
       },
       "Error! Two reads of the flash differ, no backup written!!", kUntouched, -1, 0},
      {"unknown action 5", BackupOptionROM, [](Rig&, FlashActionInputs&) {},
       "Error! The flash action is unknown!", kUntouched, -1, 0},
      {"unknown action 6", 6, [](Rig&, FlashActionInputs&) {},
       "Error! The flash action is unknown!", kUntouched, -1, 0},
      {"unknown action -1", -1, [](Rig&, FlashActionInputs&) {},
       "Error! The flash action is unknown!", kUntouched, -1, 0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ChipOptions chip = Rig::DefaultChip();
    if (c.erase_us != 0) chip.erase_us = c.erase_us;
    Rig rig("failure", chip);
    FlashActionInputs inputs = rig.File(c.action, kImage);
    inputs.backupSizeText = "16";
    inputs.backupPath = rig.Path("backup.bin");
    c.arrange(rig, inputs);
    {
      // Only the out-of-memory cases see a limit; 1000 bytes is all the others need.
      const bool no_memory = c.status == "Error! Not enough memory!!";
      rig.setup_.bufferLimit = no_memory ? 999 : SIZE_MAX;
      rig.Run(inputs);
    }

    std::string status = c.status;
    const size_t slot = status.find("%s");
    if (slot != std::string::npos) status.replace(slot, 2, inputs.imagePath);
    EXPECT_EQ(rig.surface_.status, status);
    EXPECT_FALSE(rig.succeeded_);
    EXPECT_EQ(rig.surface_.StatusLog().front(), "");
    if (c.gauge < 0) {
      EXPECT_TRUE(rig.surface_.gauge_log.empty());
    } else {
      ASSERT_FALSE(rig.surface_.gauge_log.empty());
      EXPECT_EQ(rig.surface_.gauge_log.back(), c.gauge);
    }
    EXPECT_TRUE(rig.surface_.messages.empty());
    EXPECT_EQ(rig.list_.selectedIndex, 0);
    EXPECT_GE(rig.elapsed_ms_, c.min_ms);
    EXPECT_FALSE(rig.running_);
    if (c.action == BackupSpecifiedSize && inputs.backupPath == rig.Path("backup.bin") &&
        !fs::is_directory(inputs.backupPath)) {
      EXPECT_FALSE(fs::exists(inputs.backupPath));
    }
    // What the flash holds, and what the report says it holds, once a cycle the chip
    // was still in when the action gave up has run to its end, as on a real chip.
    rig.clock_.Advance(3600ull * 1000 * 1000);
    switch (c.flash) {
      case kUntouched:
        EXPECT_TRUE(rig.chip().contents() == rig.before());
        EXPECT_EQ(rig.tap_.erases + rig.tap_.programmed_words, 0);
        EXPECT_EQ(rig.report_.flash, FlashState::kUntouched);
        break;
      case kErased:
        EXPECT_TRUE(rig.chip().contents() == erased);
        EXPECT_EQ(rig.tap_.erases, 1);
        EXPECT_EQ(rig.tap_.programmed_words, 0);
        EXPECT_EQ(rig.report_.flash, FlashState::kErased);
        break;
      case kThreeWords:
        EXPECT_TRUE(rig.chip().contents() == programmed_3_words);
        EXPECT_EQ(rig.report_.flash, FlashState::kErased);
        break;
      case kImageWritten:
        EXPECT_TRUE(rig.chip().contents() == FlashImage(kImage, kChipSize));
        EXPECT_EQ(rig.report_.flash, FlashState::kProgrammed);
        break;
      case kStuckBits:
        EXPECT_TRUE(rig.chip().contents() == stuck_image);
        EXPECT_EQ(rig.report_.flash, FlashState::kDiffers);
        break;
      case kNotErased:
        EXPECT_TRUE(rig.chip().contents() == rig.before());
        EXPECT_EQ(rig.report_.flash, FlashState::kErased);
        break;
      case kErasedButOne:
        EXPECT_TRUE(rig.chip().contents() == erased_but_one);
        EXPECT_EQ(rig.report_.flash, FlashState::kErased);
        break;
    }
    // A backup that found no SPI flash names the flash's state like the actions that
    // write it.
    EXPECT_EQ(rig.report_.showState,
              c.action == BackupSpecifiedSize && c.status == kActionTextNoSpiFlash);
  }
}

TEST(FlashActionTest, NoChipFailsEveryActionAfterTwoSecondsWithTheWaitsOwnText) {
  Rig rig("nochip");
  rig.chip().set_present(false);
  FlashActionInputs inputs;
  inputs.action = UpdateFlash;
  inputs.imagePath = rig.Path("never-opened.bin");
  rig.Run(inputs);
  EXPECT_EQ(rig.surface_.StatusLog(),
            (std::vector<std::string>{"", "WIP bit of Flash Status didn't become zero",
                                      "Error! No flash or flash is invalid!!"}));
  EXPECT_GE(rig.elapsed_ms_, 2000u);
  EXPECT_LT(rig.elapsed_ms_, 2100u);
}

TEST(FlashActionTest, AFailedUpdateAfterTheEraseLeavesTheGaugeWhereItWas) {
  Rig rig("gauge");
  rig.StickWipAfter([](const Tap& tap, const Access& a) {
    return a.Is(kSpiCmdPageProgram, true) && tap.programmed_words == 125;
  });
  rig.Run(rig.Update(kImage));
  EXPECT_EQ(rig.surface_.status, "Update is failed");
  // The words from 4 on come first: the 125th is the one at 500.
  EXPECT_EQ(rig.surface_.gauge, (125 * 4 + 1) * 100 / 1000);
  const std::vector<std::string> log = rig.surface_.StatusLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3], "WIP bit of Flash Status didn't become zero");
  EXPECT_EQ(log[log.size() - 2], "wait wip0 failed in spi_wait_program_done()");
}

TEST(FlashActionTest, NoControllerSelected) {
  for (int index : {-1, 1, MaxControllers}) {
    Rig rig("index");
    rig.machine_.set_recording(true);
    rig.Run(rig.Update(kImage), index);
    EXPECT_EQ(rig.surface_.StatusLog(),
              std::vector<std::string>{"Error! No controller is selected!!"})
        << index;
    EXPECT_TRUE(rig.machine_.requests().empty()) << index;
  }
}

// What an observer hears; its StopRequested answers `stop` (0 unless set).
class LoggingObserver : public FlashActionObserver {
 public:
  void StateChanged(FlashState state) override {
    Log("state:" + std::to_string(static_cast<int>(state)));
  }
  void WritingChanged(bool writing) override {
    this->writing = writing;
    Log(writing ? "writing" : "written");
  }
  void BytesRead(uint64_t bytes) override {
    bytes_read = bytes;
    ++reads;
  }
  int StopRequested() override {
    EXPECT_FALSE(writing);
    Log("stop?");
    return stop ? stop(*this) : 0;
  }

  // The calls in order, a run of the same call once.
  std::vector<std::string> log;
  bool writing = false;
  bool wrote = false;  // writing was seen
  uint64_t bytes_read = 0;
  int reads = 0;
  int asked = 0;
  std::function<int(const LoggingObserver&)> stop;

 private:
  void Log(const std::string& entry) {
    if (entry == "writing") wrote = true;
    if (entry == "stop?") ++asked;
    if (log.empty() || log.back() != entry) log.push_back(entry);
  }
};

// The observer hears the state, the writing (from the chip erase until the read-back
// begins) and the bytes read, and is asked at the safe points outside the writing;
// a signal it names there ends the action with the flash state of that moment.
TEST(FlashActionTest, TheObserverHearsTheActionAndStopsItAtASafePoint) {
  {
    Rig rig("observed");
    LoggingObserver observer;
    rig.setup_.observer = &observer;
    rig.Run(rig.Update(kImage));
    EXPECT_TRUE(rig.succeeded_);
    EXPECT_EQ(observer.log, (std::vector<std::string>{"stop?", "writing", "state:1", "state:2",
                                                      "written", "stop?", "state:4"}));
    EXPECT_EQ(observer.bytes_read, 1000u);
    EXPECT_EQ(observer.reads, 250);
    EXPECT_EQ(rig.report_.interruptedBy, 0);
  }

  const auto at_once = [](const LoggingObserver&) { return 15; };
  // Noted while the flash is written: asked only once the writing is over.
  const auto after_writing = [](const LoggingObserver& o) { return o.wrote ? 2 : 0; };
  const auto at_the_third_ask = [](const LoggingObserver& o) { return o.asked == 3 ? 3 : 0; };
  struct Case {
    const char* name;
    int action;
    std::function<int(const LoggingObserver&)> stop;
    int signal_number;
    FlashState state;
    int erases;
    bool image_in_flash;
  } cases[] = {
      {"update, at once", UpdateFlash, at_once, 15, FlashState::kUntouched, 0, false},
      {"update, after the writing", UpdateFlash, after_writing, 2, FlashState::kProgrammed, 1,
       true},
      {"erase, after the writing", EraseFlash, after_writing, 2, FlashState::kErased, 1, false},
      {"compare, during the read", CompareFlash, at_the_third_ask, 3, FlashState::kUntouched, 0,
       false},
      {"backup, during the read", BackupSpecifiedSize, at_the_third_ask, 3, FlashState::kUntouched,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("stopped");
    LoggingObserver observer;
    observer.stop = c.stop;
    rig.setup_.observer = &observer;
    rig.Run(c.action == BackupSpecifiedSize ? rig.Backup("4") : rig.File(c.action, kImage));
    EXPECT_FALSE(rig.succeeded_);
    EXPECT_EQ(rig.report_.interruptedBy, c.signal_number);
    EXPECT_EQ(rig.report_.flash, c.state);
    EXPECT_EQ(rig.tap_.erases, c.erases);
    EXPECT_FALSE(observer.writing);  // told at the end
    EXPECT_EQ(rig.chip().contents() == FlashImage(kImage, kChipSize), c.image_in_flash);
    EXPECT_FALSE(fs::exists(rig.Path("backup.bin")));
    EXPECT_FALSE(rig.running_);
  }
}

TEST(FlashActionTest, ASecondActionIsRefusedWhileOneRuns) {
  Rig rig("nested");
  rig.machine_.set_recording(true);
  FlashActionInputs erase;
  erase.action = EraseFlash;
  size_t requests_before = 0;
  size_t requests_after = 0;
  int nested = 0;
  rig.surface_.on_pump = [&] {
    if (nested++ != 0) return;
    requests_before = rig.machine_.requests().size();
    RunFlashAction(rig.hw_, rig.clock_, rig.surface_, rig.list_, 0, erase, nullptr, rig.setup_);
    requests_after = rig.machine_.requests().size();
    EXPECT_EQ(rig.surface_.status, "Error! A flash action is already running!!");
  };
  rig.Run(rig.Update(kImage));
  EXPECT_GT(nested, 0);
  EXPECT_EQ(requests_after, requests_before);
  EXPECT_EQ(rig.surface_.status, "SPI Flash Updated Successfully.");
  EXPECT_EQ(rig.chip().contents(), FlashImage(kImage, kChipSize));
  EXPECT_EQ(rig.tap_.erases, 1);

  // Once the first has ended, the next one runs.
  rig.surface_.on_pump = nullptr;
  rig.Run(erase);
  EXPECT_EQ(rig.surface_.status, "SPI Flash Erased successfully");
}

TEST(FlashActionTest, BackupReadFailureLeavesAnExistingFileAlone) {
  Rig rig("keep");
  const std::vector<uint8_t> old = Pattern(3000, 3, 9);
  WriteBytes(rig.Path("backup.bin"), old);
  rig.FailDataAfter([](const Tap& tap, const Access& a) {
    return a.Is(kSpiCmdReadStatus, false) && tap.status_reads == 1;
  });
  rig.Run(rig.Backup("16"));
  EXPECT_EQ(rig.surface_.status, "Error! Failed to read from flash!!");
  EXPECT_EQ(ReadBytes(rig.Path("backup.bin")), old);
}

TEST(FlashActionTest, BackupIntoAFolderThatRefusesItLeavesTheOldFile) {
  Rig rig("folder");
  const std::vector<uint8_t> old = Pattern(3000, 3, 9);
  WriteBytes(rig.Path("backup.bin"), old);
  // An existing file that cannot be opened for writing is refused before anything is
  // made beside it; a folder of that name stands in for a read-only file here.
  fs::create_directory(rig.Path("sub"));
  rig.Run(rig.Backup("16", "sub"));
  EXPECT_EQ(rig.surface_.status, "Error! Fail to create/open backup file!!");
  EXPECT_EQ(ReadBytes(rig.Path("backup.bin")), old);
  EXPECT_TRUE(fs::is_empty(rig.Path("sub")));
}

// An update that may skip writes nothing only when the flash holds what the update
// would leave: the image, then erased bytes over the whole chip when it said its size
// and that is at most 1 MiB, else over the first MiB and where the header's end
// marker points beyond it. Each held flash is read twice.
TEST(FlashActionTest, AnUpdateThatMaySkipWritesUnlessTheFlashHoldsWhatItWouldLeave) {
  constexpr uint32_t kMiB = 1024 * 1024;
  constexpr uint32_t kBigChip = 2 * kMiB;
  constexpr uint32_t kFarRom = 0x180000;  // beyond the first MiB of kBigChip
  const std::vector<uint8_t> far_rom_image = sim::ImageBuilder().OptionRomOffset(kFarRom).Build();
  const auto with = [](std::vector<uint8_t> flash, uint32_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), flash.begin() + at);
    return flash;
  };
  const std::vector<uint8_t> old_rom = {0x55, 0xAA, 0x04, 0x00};
  struct Case {
    const char* name;
    uint32_t chip_size;
    bool identifies;
    std::vector<uint8_t> image;
    std::vector<uint8_t> flash;
    bool held;
    uint64_t bytes_read;  // by a held update: both reads
  };
  const Case cases[] = {
      {"the image, then erased bytes", kChipSize, true, kImage, FlashImage(kImage, kChipSize), true,
       2 * kChipSize},
      {"the image, then the rest of a longer image", kChipSize, true, kImage,
       with(FlashImage(kImage, kChipSize), 1000, Pattern(3000, 5, 1)), false, 0},
      {"the image, and a byte at the chip's end", kChipSize, true, kImage,
       with(FlashImage(kImage, kChipSize), kChipSize - 1, {0x00}), false, 0},
      {"a longer image over its start", kChipSize, true, kImage,
       FlashImage(std::vector<uint8_t>(kImage.begin(), kImage.begin() + 500), kChipSize), false, 0},
      {"a chip that did not say its size: the first MiB", kBigChip, false, kImage,
       with(FlashImage(kImage, kBigChip), kFarRom, old_rom), true, 2 * kMiB},
      {"the option ROM the header names beyond the first MiB, erased", kBigChip, true,
       far_rom_image, with(FlashImage(far_rom_image, kBigChip), kBigChip - 16, {0x00}), true,
       2 * (kMiB + 4)},
      {"the old option ROM where the header points beyond the first MiB", kBigChip, true,
       far_rom_image, with(FlashImage(far_rom_image, kBigChip), kFarRom, old_rom), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ChipOptions chip = Rig::DefaultChip();
    chip.size = c.chip_size;
    chip.identifies = c.identifies;
    Rig rig("held", chip, c.flash);
    LoggingObserver observer;
    rig.setup_.observer = &observer;
    FlashActionInputs inputs = rig.Update(c.image);
    inputs.skipWhenHeld = true;
    rig.Run(inputs);
    EXPECT_TRUE(rig.succeeded_) << rig.surface_.status;
    EXPECT_EQ(rig.report_.alreadyHeld, c.held);
    if (c.held) {
      EXPECT_EQ(rig.surface_.status, "The flash already holds this image; nothing was written");
      EXPECT_EQ(rig.tap_.erases, 0);
      EXPECT_EQ(rig.report_.flash, FlashState::kUntouched);
      EXPECT_EQ(observer.bytes_read, c.bytes_read);
      EXPECT_TRUE(rig.chip().contents() == c.flash);
    } else {
      EXPECT_EQ(rig.surface_.status, "SPI Flash Updated Successfully.");
      EXPECT_EQ(rig.tap_.erases, 1);
      EXPECT_TRUE(rig.chip().contents() == FlashImage(c.image, c.chip_size));
    }
  }
}

// One register access lost while the flash is read for that decision (an address
// write dropped: the word before is read again; a load that reads all ones) can make
// one read of a differing flash look like the image, never two.
TEST(FlashActionTest, ALostAccessNeverMakesADifferingFlashUnchanged) {
  constexpr uint32_t kChanged = 3072;  // where the image has 0xFF, and so the word before
  const std::vector<uint8_t> image = FlashImage(Pattern(2048, 13, 1), 4096);
  std::vector<uint8_t> differing = FlashImage(image, kChipSize);
  std::fill(differing.begin() + kChanged, differing.begin() + kChanged + 4, 0x00);

  constexpr uint32_t kData = 1024;  // a word of the image that is not 0xFF
  // Where the decision's read asks for the changed word and for kData: the first
  // address write of each, and the load of its data three requests on (unmap, map).
  size_t address_write = 0;
  size_t data_address_write = 0;
  {
    Rig good("lost-good", Rig::DefaultChip(), differing);
    good.machine_.set_recording(true);
    FlashActionInputs inputs = good.Update(image);
    inputs.skipWhenHeld = true;
    good.Run(inputs);
    ASSERT_TRUE(good.succeeded_);
    ASSERT_FALSE(good.report_.alreadyHeld);
    const std::vector<sim::Request>& requests = good.machine_.requests();
    for (size_t i = 0; i < requests.size() && address_write == 0; ++i) {
      if (requests[i].kind != sim::Request::kStore || requests[i].address != kBar5 + kSpiAddress) {
        continue;
      }
      if (requests[i].value == kData && data_address_write == 0) data_address_write = i;
      if (requests[i].value == kChanged) address_write = i;
    }
    ASSERT_GT(data_address_write, 0u);
    ASSERT_GT(address_write, data_address_write);
    for (const size_t at : {address_write + 3, data_address_write + 3}) {
      ASSERT_EQ(requests[at].kind, sim::Request::kLoad);
      ASSERT_EQ(requests[at].address, kBar5 + kSpiData);
    }
  }
  struct Case {
    const char* name;
    size_t request;
    bool differs;  // the flash differs from the image; else it holds it
  };
  const Case cases[] = {
      {"address write lost", address_write, true},
      {"load lost", address_write + 3, true},
      // A flash that holds the image and reads wrong once is written all the same.
      {"load lost, flash holds the image", data_address_write + 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("lost", Rig::DefaultChip(), c.differs ? differing : FlashImage(image, kChipSize));
    rig.machine_.FailRequestAt(c.request);
    FlashActionInputs inputs = rig.Update(image);
    inputs.skipWhenHeld = true;
    rig.Run(inputs);
    EXPECT_TRUE(rig.succeeded_) << rig.surface_.status;
    EXPECT_FALSE(rig.report_.alreadyHeld);
    EXPECT_EQ(rig.tap_.erases, 1);
    EXPECT_EQ(rig.chip().contents(), FlashImage(image, kChipSize));
  }
}

TEST(PowerStatusTest, WalksTheCapabilityList) {
  VirtualClock clock;
  sim::Machine machine(clock);
  HwAccess hw(&machine);
  machine.Open();
  const uint16_t at = PackLocation(3, 0, 0);
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> bytes;  // offset, value
    bool found;
    uint8_t status;
  } cases[] = {
      {"no capabilities", {{0x34, 0x00}}, false, 0},
      {"power management first",
       {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x00}, {0x44, 0x03}},
       true,
       0x03},
      {"power management second",
       {{0x34, 0x50}, {0x50, 0x05}, {0x51, 0x60}, {0x60, 0x01}, {0x61, 0x00}, {0x64, 0x0B}},
       true,
       0x0B},
      {"no power management",
       {{0x34, 0x50}, {0x50, 0x05}, {0x51, 0x60}, {0x60, 0x10}, {0x61, 0}},
       false,
       0},
      {"a list that loops", {{0x34, 0x50}, {0x50, 0x05}, {0x51, 0x50}}, false, 0},
      {"status at the top of the space wraps",
       {{0x34, 0xFC}, {0xFC, 0x01}, {0xFD, 0}, {0x00, 0x77}},
       true,
       0x77},
  };
  for (const Case& c : cases) {
    uint8_t* config = machine.AddFunction(at, 0x1234, 0x5678, 0x010601);
    for (const auto& [offset, value] : c.bytes) config[offset] = value;
    uint8_t status = 0xEE;
    machine.ClearRequests();
    EXPECT_EQ(ReadPowerStatus(hw, at, &status), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(status, c.status) << c.name;
    }
    // Two requests per byte read: the loop stops after 48 capabilities.
    EXPECT_LE(machine.requests().size(), 2u * (1 + 2 * kMaxCapabilities)) << c.name;
  }
}

TEST(PowerStatusTest, AFailedReadEndsTheWalk) {
  VirtualClock clock;
  sim::Machine machine(clock);
  HwAccess hw(&machine);
  machine.Open();
  const uint16_t at = PackLocation(3, 0, 0);
  uint8_t* config = machine.AddFunction(at, 0x1234, 0x5678, 0x010601);
  config[0x34] = 0x40;
  config[0x40] = 0x01;
  config[0x44] = 0x03;
  uint8_t status = 0;
  ASSERT_TRUE(ReadPowerStatus(hw, at, &status));
  machine.FailPortReadAtLocation(at);
  EXPECT_FALSE(ReadPowerStatus(hw, at, &status));
}

TEST(PowerStatusTest, Ktx740InD3hot) {
  VirtualClock clock;
  sim::Machine machine(clock);
  HwAccess hw(&machine);
  machine.Open();
  std::string error;
  ASSERT_TRUE(machine.AddKtx740(kLocation, 0x0740, kBar5, sim::ChipOptions(), &error)) << error;
  uint8_t status = 0xEE;
  ASSERT_TRUE(ReadPowerStatus(hw, kLocation, &status));
  EXPECT_EQ(status & kPciPowerStateMask, 0);
  machine.SetPowerState(kLocation, 3);
  ASSERT_TRUE(ReadPowerStatus(hw, kLocation, &status));
  EXPECT_EQ(status & kPciPowerStateMask, kPciPowerStateD3hot);
}

}  // namespace
}  // namespace ktx
