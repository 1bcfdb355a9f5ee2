// ktx740upd on a real machine's terms, run as a user runs it: the refusals that
// keep a flash action off what it could harm, the flash's state after a failure,
// the reasons behind failures, and the --json contract. Each case checks the exit
// code, the messages and what the flash file holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/cli_safety_testutil.h"
#include "sim/image_builder.h"

namespace ktx::cli {
namespace {

// Refused before any register of the controller is touched, and before the flash is:
// functions that are not KTX740s, a backup that cannot protect, an image that cannot
// be programmed.
TEST_F(CliSafetyTest, RefusalsLeaveTheFlashAndTheImageAlone) {
  // A usable image that is longer than three address bytes reach.
  std::vector<uint8_t> huge = image_;
  huge.resize((16u << 20) + 1, 0xFF);
  WriteBytes(Path("huge.bin"), huge);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      // The one function listed is another vendor's AHCI controller.
      {{"--vendor", "8086", "erase"},
       3,
       "ktx740upd: refusing 00:1f.2: not a KTX740 (vendor 8086, class 010601); nothing was "
       "touched\n"},
      {{"--vendor=", "--class=", "update", "image.bin", "--at", "03:00.0"},
       3,
       "ktx740upd: refusing 03:00.0: not a KTX740 (vendor 1CE5, class 0C0330); nothing was "
       "touched\n"},
      {{"--vendor=", "--class=", "backup", "b.bin", "--size", "4", "--controller", "0"},
       3,
       "ktx740upd: refusing 00:00.0: not a KTX740 (vendor 8086, class 060000); nothing was "
       "touched\n"},
      {{"update", "image.bin", "--controller", "0", "--backup-to="},
       2,
       "ktx740upd: --backup-to: the backup file's name is empty (see ktx740upd update --help)\n"},
      // The image itself, by any name.
      {{"update", "image.bin", "--controller", "0", "--backup-to", "./image.bin"},
       2,
       "ktx740upd: --backup-to: './image.bin' is the image itself; the backup would replace it "
       "(see ktx740upd update --help)\n"},
      {{"update", "huge.bin", "--controller", "0"},
       1,
       "ktx740upd: Source file(huge.bin) is too large: a flash holds at most 16 MiB!\n" +
           std::string(kUntouched)},
      {{"compare", "huge.bin", "--controller", "0"},
       1,
       "ktx740upd: Source file(huge.bin) is too large: a flash holds at most 16 MiB!\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    const Finished run = Tool(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(ReadBytes(Path("flash0.bin")), before_);
    EXPECT_EQ(ReadBytes(Path("image.bin")), image_);
  }
}

// Every failure after the erase began says what the flash holds now.
TEST_F(CliSafetyTest, FailuresNameTheFlashsState) {
  // The first word goes last: the one word programmed is the first from 4 on that the
  // erase did not leave as it is (words of four 0xFF bytes are not sent).
  std::vector<uint8_t> one_word(kChipSize, 0xFF);
  for (size_t at = 4; at + 4 <= image_.size(); at += 4) {
    if (std::all_of(image_.begin() + at, image_.begin() + at + 4,
                    [](uint8_t b) { return b == 0xFF; }))
      continue;
    std::copy(image_.begin() + at, image_.begin() + at + 4, one_word.begin() + at);
    break;
  }
  std::vector<uint8_t> stuck = Flashed(image_);
  for (size_t i = 1; i < image_.size(); i += 4) stuck[i] |= 0x01;  // bit 8 of every word
  struct Case {
    std::vector<std::string> args;
    std::string extra;  // sim options
    std::string err;
    std::string state;  // under --json
    std::vector<uint8_t> flash;
  } cases[] = {
      {{"erase", "--controller", "0"},
       "nochip",
       "ktx740upd: Error! No flash or flash is invalid!!\n" + std::string(kUntouched),
       "untouched",
       before_},
      // The chip erase runs longer than the 33 s it is given.
      {{"erase", "--controller", "0"},
       "erase_ms=40000",
       "ktx740upd: Error! Wait wip0 failed after Erase SPI Flash!!\n" + std::string(kErased),
       "erased",
       std::vector<uint8_t>(kChipSize, 0xFF)},
      // A word that takes 2 s to program: the wait for the second runs out.
      {{"update", "image.bin", "--controller", "0"},
       "program_us=2000000",
       "ktx740upd: Update is failed\n" + std::string(kErased),
       "erased",
       one_word},
      {{"update", "image.bin", "--controller", "0"},
       "stuckbits=100",
       "ktx740upd: Comparision is failed\nktx740upd: The flash does not hold the image: run "
       "update again before rebooting.\n",
       "differs",
       stuck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    WriteBytes(Path("flash0.bin"), before_);
    const Finished run = Tool(c.args, c.extra);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.substr(run.err.find("ktx740upd: ")), c.err);
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == c.flash);

    WriteBytes(Path("flash0.bin"), before_);
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    const Finished json = Tool(json_args, c.extra);
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(nlohmann::json::parse(json.out)["flashState"], c.state);
  }
}

// --json: one object on standard output at every exit, with the keys every run has.
TEST_F(CliSafetyTest, JsonIsOneObjectAtEveryExit) {
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    int code;
    const char* command;  // null: none was named
    std::string status;   // empty: success, no status checked
    std::string reason;   // empty: no reason key
  } cases[] = {
      {{"--json", "list"}, "", 0, "list", "", ""},
      {{"--json", "frobnicate"}, "", 2, nullptr, "unknown command 'frobnicate'", ""},
      {{"--json", "update"}, "", 2, "update", "IMAGE is required", ""},
      {{"--json", "erase", "--controller", "x"},
       "",
       2,
       "erase",
       "--controller: expected a list index (0, 1, ...)",
       ""},
      {{"--json", "--vendor", "0x12G4", "list"},
       "",
       2,
       "list",
       "'0x12G4' is not a valid integer value",
       ""},
      {{"--json", "erase"}, "", 2, "erase", "2 controllers are listed; choose one", ""},
      {{"--json", "erase", "--controller", "7"},
       "",
       3,
       "erase",
       "no controller 7 (2 listed; see ktx740upd list)",
       ""},
      {{"--json", "--vendor", "8086", "erase"},
       "",
       3,
       "erase",
       "refusing 00:1f.2: not a KTX740 (vendor 8086, class 010601); nothing was touched",
       ""},
      {{"--json", "config", "07:00.0"}, "", 3, "config", "no PCI function at 07:00.0", ""},
      {{"--json", "erase", "--controller", "0"},
       "nochip",
       1,
       "erase",
       "Error! No flash or flash is invalid!!",
       ""},
      {{"--json", "--version"}, "", 0, nullptr, "", ""},
      {{"--json", "erase", "--help"}, "", 0, "erase", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.extra);
    WriteBytes(Path("flash0.bin"), before_);
    const Finished run = Tool(c.args, c.extra);
    EXPECT_EQ(run.code, c.code);
    nlohmann::json result;
    ASSERT_NO_THROW(result = nlohmann::json::parse(run.out)) << run.out;
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["ok"], c.code == 0);
    EXPECT_EQ(result["exitCode"], c.code);
    EXPECT_EQ(result["version"], KTX740_VERSION);
    EXPECT_EQ(result["command"], c.command ? nlohmann::json(c.command) : nlohmann::json());
    if (!c.status.empty()) {
      EXPECT_EQ(result["status"], c.status);
    }
    EXPECT_EQ(result.contains("reason"), !c.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(result["reason"], c.reason);
    }
    EXPECT_EQ(ReadBytes(Path("flash0.bin")), before_);
  }
}

TEST_F(CliSafetyTest, ControllerIndexTexts) {
  for (const char* text : {"-1", "abc", "1.5", "99999999999", " 0"}) {
    const Finished run = Tool({"erase", "--controller", text});
    EXPECT_EQ(run.code, 2) << text;
    EXPECT_EQ(run.err,
              "ktx740upd: --controller: expected a list index (0, 1, ...) (see ktx740upd erase "
              "--help)\n")
        << text;
  }
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before_);
}

// The window's list holds 64 controllers; a list cut there says so.
TEST_F(CliSafetyTest, AListCutAtSixtyFourSaysSo) {
  const std::string note =
      "ktx740upd: only the first 64 controllers are listed; more pass the filters (narrow them "
      "with --vendor and --class)\n";
  struct Case {
    std::string count;  // extra KTX740s beside the two of the default machine
    bool cut;
  } cases[] = {{"62", false}, {"63", true}, {"70", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const Finished list = Spawn({"--backend=sim:count=" + c.count, "list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 64);
    EXPECT_EQ(list.err, c.cut ? note : "");
    const Finished json = Spawn({"--backend=sim:count=" + c.count, "--json", "list"});
    const auto result = nlohmann::json::parse(json.out);
    EXPECT_EQ(result["truncated"], c.cut);
    EXPECT_EQ(result["controllers"].size(), 64u);
    // --at names its controller: one beyond the list is reached all the same, and
    // only one that is not there at all is missing.
    const Finished at = Spawn({"--backend=sim:count=" + c.count, "erase", "--at", "11:1e.0"});
    EXPECT_EQ(at.code, c.cut ? 0 : 3);
    if (!c.cut) {
      EXPECT_EQ(at.err, "ktx740upd: no listed controller at 11:1e.0 (see ktx740upd list)\n");
    }
  }
}

}  // namespace
}  // namespace ktx::cli
