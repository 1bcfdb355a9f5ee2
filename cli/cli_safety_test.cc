// ktx740upd on a real machine's terms, run as a user runs it: the refusals that
// keep a flash action off what it could harm, the flash's state after a failure,
// the reasons behind failures, and the --json contract. Each case checks the exit
// code, the messages and what the flash file holds afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/backend_factory.h"
#include "cli/process_rig.h"
#include "hw/clock.h"
#include "ops/controller_lock.h"
#include "sim/image_builder.h"

namespace ktx::cli {
namespace {

using namespace process_rig;  // NOLINT

constexpr uint32_t kChipSize = 512 * 1024;
constexpr char kUntouched[] = "ktx740upd: The flash is untouched.\n";
constexpr char kErased[] =
    "ktx740upd: The flash is erased or partly written: run update again before rebooting.\n";

class CliSafetyTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ktx740-safety-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    image_ =
        sim::ImageBuilder().Version(2, 3, 4, 5).OptionRomOffset(0x400).OptionRom(0x400).Build();
    WriteBytes(Path("image.bin"), image_);
    ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);  // creates the flash file
    before_ = ReadBytes(Path("flash0.bin"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Backend(const std::string& extra = "") const {
    return "--backend=sim:flash=" + Path("flash0.bin") + (extra.empty() ? "" : "," + extra);
  }
  // `args` after the backend; "%d" in an argument stands for the scratch folder.
  Finished Tool(std::vector<std::string> args, const std::string& extra = "") const {
    for (std::string& arg : args) {
      const size_t slot = arg.find("%d");
      if (slot != std::string::npos) arg.replace(slot, 2, dir_.string());
    }
    args.insert(args.begin(), Backend(extra));
    return Spawn(args, nullptr, dir_.string());
  }
  std::vector<uint8_t> Flashed(const std::vector<uint8_t>& bytes) const {
    std::vector<uint8_t> flash(kChipSize, 0xFF);
    std::copy(bytes.begin(), bytes.end(), flash.begin());
    return flash;
  }

  fs::path dir_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> before_;  // the flash file before each case
};

// Refused before any register of the controller is touched, and before the flash is:
// functions that are not KTX740s, a backup that cannot protect, an image that cannot
// be programmed.
TEST_F(CliSafetyTest, RefusalsLeaveTheFlashAndTheImageAlone) {
  fs::create_symlink(Path("image.bin"), Path("link.bin"));
  fs::create_hard_link(Path("image.bin"), Path("hard.bin"));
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
      {{"update", "%d/image.bin", "--controller", "0", "--backup-to", "link.bin"},
       2,
       "ktx740upd: --backup-to: 'link.bin' is the image itself; the backup would replace it (see "
       "ktx740upd update --help)\n"},
      {{"update", "link.bin", "--controller", "0", "--backup-to", "hard.bin"},
       2,
       "ktx740upd: --backup-to: 'hard.bin' is the image itself; the backup would replace it (see "
       "ktx740upd update --help)\n"},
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
  std::vector<uint8_t> first_word(kChipSize, 0xFF);
  std::copy(image_.begin(), image_.begin() + 4, first_word.begin());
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
       first_word},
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
  const std::string bad_name = "\xff.bin";  // not UTF-8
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
      {{"--json", "info", bad_name},
       "",
       1,
       "info",
       "Open Header BIN File Error!!",
       "No such file or directory"},
      {{"--json", "update", bad_name, "--controller", "0"},
       "",
       1,
       "update",
       "Open Header BIN File Error!!",
       "No such file or directory"},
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

  // A path that is not UTF-8 has its bad byte replaced, and a completed update says
  // so instead of ending the tool after the flash was written.
  const Finished info = Tool({"--json", "info", bad_name});
  EXPECT_EQ(nlohmann::json::parse(info.out)["file"], "\xEF\xBF\xBD.bin");
  const Finished update =
      Tool({"--json", "update", "image.bin", "--controller", "0", "--backup-to", bad_name});
  EXPECT_EQ(update.code, 0) << update.err;
  const auto updated = nlohmann::json::parse(update.out);
  EXPECT_EQ(updated["backup"], "\xEF\xBF\xBD.bin");
  EXPECT_EQ(updated["flashState"], "done");
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed(image_));
  EXPECT_EQ(ReadBytes(dir_ / bad_name).size(), 1024u * 1024);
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
    // A controller beyond the list cannot be chosen; the note says why.
    const Finished at = Spawn({"--backend=sim:count=" + c.count, "erase", "--at", "11:1e.0"});
    EXPECT_EQ(at.code, 3);
    EXPECT_EQ(at.err, "ktx740upd: no listed controller at 11:1e.0 (see ktx740upd list)\n" +
                          std::string(c.cut ? note : ""));
  }
}

// The Linux backend on a sysfs tree: a KTX740 without a usable BAR5 is refused, one
// in D3hot has the tree's SCSI hosts rescanned (never this machine's), and the lock
// file of a controller lives in the lock folder.
class CliLinuxTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ktx740-tree-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tree_ = std::make_unique<SysfsTree>(pattern);
  }
  void TearDown() override { fs::remove_all(tree_->root()); }

  std::unique_ptr<SysfsTree> tree_;
};

TEST_F(CliLinuxTreeTest, RefusalRescanAndLockFile) {
  tree_->AddKtx740("0000:0a:00.0", 0xFEBF1000, 3, true);  // in D3hot
  tree_->AddKtx740("0000:0b:00.0", 0x00000000, 0, true);  // BAR5 never assigned
  tree_->AddScsiHost("host0");
  tree_->AddScsiHost("host1");

  const Finished list = Spawn({tree_->Backend(), "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            " 0  Bus0A, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF1000  Flash Header Ver.: No Header"
            "  Flash Contains Option ROM: No\n"
            " 1  Bus0B, Dev00, Fun00, VID1CE5, DID0740  BAR5 00000000  Flash not read: no usable "
            "BAR5 (00000000)\n");

  const Finished refused = Spawn({tree_->Backend(), "erase", "--at", "0b:00.0"});
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.err,
            "ktx740upd: refusing 0b:00.0: no usable BAR5 (00000000); nothing was touched\n");

  const Finished erase = Spawn({tree_->Backend(), "erase", "--at", "0a:00.0"});
  EXPECT_EQ(erase.code, 0) << erase.err;
  EXPECT_EQ(erase.out.substr(0, erase.out.find("Wait")), "Power Status: 3\nScan all device.\n");
  for (const char* host : {"host0", "host1"}) {
    const std::vector<uint8_t> scan = ReadBytes(tree_->root() / "class/scsi_host" / host / "scan");
    EXPECT_EQ(std::string(scan.begin(), scan.end()), "- - -") << host;
  }
  // The lock file of the controller, with the PID of the last holder in it.
  EXPECT_TRUE(fs::is_regular_file(tree_->root() / "ktx740-0000:0a:00.0.lock"));
}

// The backend's reason behind a failure is shown with it: here the controller's
// registers cannot be mapped (its resource5 is missing). In-process, on a virtual
// clock, since the flash's waits then run out. The lock held by this test process
// stands for another holder.
TEST_F(CliLinuxTreeTest, TheBackendsReasonIsShown) {
  tree_->AddKtx740("0000:0a:00.0", 0xFEBF1000, 0, false);
  VirtualClock clock(1000);
  ScopedLinuxClock seam(clock);
  const std::string backend = tree_->Backend().substr(std::string("--backend=").size());
  const auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--backend", backend});
    std::ostringstream out, err;
    const int code = cli::Run(args, out, err);
    return Finished{code, out.str(), err.str()};
  };
  const std::string reason = "cannot map physical address 0xFEBF10B4 through " +
                             tree_->root().string() +
                             "/bus/pci/devices/0000:0a:00.0/resource5: No such file or directory";

  const Finished erase = tool({"erase"});
  EXPECT_EQ(erase.code, 1);
  EXPECT_EQ(erase.err, "ktx740upd: Error! No flash or flash is invalid!!: " + reason + "\n" +
                           std::string(kUntouched));
  const Finished json = tool({"--json", "erase"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["reason"], reason);

  const Finished list = tool({"list"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.err,
            "controller 0: KTX740 header error: unable to read header version!: " + reason + "\n");
  const Finished listed = tool({"--json", "list"});
  EXPECT_EQ(listed.code, 1);
  const nlohmann::json listing = nlohmann::json::parse(listed.out);
  EXPECT_EQ(listing["controllers"][0]["flashReason"], reason);
  EXPECT_EQ(listing["ok"], false);
  EXPECT_EQ(listing["status"], "1 flash could not be read");

  // The controller is held elsewhere: nothing is mapped, and the holder is named.
  const LockAttempt held =
      LockController({(tree_->root() / "ktx740-0000:0a:00.0.lock").string(), true, true});
  ASSERT_EQ(held.status, LockStatus::kHeld);
  const std::string holder = "process " + std::to_string(getpid()) + " (ktx740_tests)";
  const Finished busy = tool({"erase"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.err,
            "ktx740upd: controller 0a:00.0 is in use by " + holder + "; nothing was done\n");
  const Finished skipped = tool({"list"});
  EXPECT_EQ(skipped.code, 1);
  EXPECT_EQ(skipped.out,
            " 0  Bus0A, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF1000  Flash not read: in use by " +
                holder + "\n");
}

}  // namespace
}  // namespace ktx::cli
