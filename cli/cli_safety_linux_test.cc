// The safety tests that need Linux: names that only POSIX file systems spell (a
// symbolic link, bytes that are not UTF-8, the C library's texts) and the Linux
// backend on a sysfs tree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/app_testutil.h"
#include "cli/cli_safety_testutil.h"
#include "cli/process_linux_testutil.h"
#include "hw/clock.h"
#include "session/backend_session.h"
#include "session/controller_lock.h"
#include "sim/image_builder.h"

namespace ktx::cli {
namespace {

// The image itself, by another name: a symbolic link, a hard link.
TEST_F(CliSafetyTest, TheImageByAnyLinkIsRefusedAsBackup) {
  fs::create_symlink(Path("image.bin"), Path("link.bin"));
  fs::create_hard_link(Path("image.bin"), Path("hard.bin"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"update", "%d/image.bin", "--controller", "0", "--backup-to", "link.bin"},
       "ktx740upd: --backup-to: 'link.bin' is the image itself; the backup would replace it (see "
       "ktx740upd update --help)\n"},
      {{"update", "link.bin", "--controller", "0", "--backup-to", "hard.bin"},
       "ktx740upd: --backup-to: 'hard.bin' is the image itself; the backup would replace it (see "
       "ktx740upd update --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Finished run = Tool(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(ReadBytes(Path("flash0.bin")), before_);
    EXPECT_EQ(ReadBytes(Path("image.bin")), image_);
  }
}

// A path that is not UTF-8 has its bad byte replaced in the JSON, and a completed
// update says so instead of ending the tool after the flash was written.
TEST_F(CliSafetyTest, JsonOfANameThatIsNotUtf8) {
  const std::string bad_name = "\xff.bin";
  for (const char* command : {"info", "update"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"--json", command, bad_name};
    if (std::string(command) == "update") args.insert(args.end(), {"--controller", "0"});
    const Finished run = Tool(args);
    EXPECT_EQ(run.code, 1);
    const auto result = nlohmann::json::parse(run.out);
    EXPECT_EQ(result["status"], "Open Header BIN File Error!!");
    EXPECT_EQ(result["reason"], "No such file or directory");
    EXPECT_EQ(ReadBytes(Path("flash0.bin")), before_);
  }
  const Finished info = Tool({"--json", "info", bad_name});
  EXPECT_EQ(nlohmann::json::parse(info.out)["file"], "\xEF\xBF\xBD.bin");
  const Finished update =
      Tool({"--json", "update", "image.bin", "--controller", "0", "--backup-to", bad_name});
  EXPECT_EQ(update.code, 0) << update.err;
  const auto updated = nlohmann::json::parse(update.out);
  EXPECT_EQ(updated["backup"], "\xEF\xBF\xBD.bin");
  EXPECT_EQ(updated["flashState"], "done");
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed(image_));
  // The default 1024 KB, cut to the 512 KiB the chip holds.
  EXPECT_EQ(ReadBytes(dir_ / bad_name).size(), 512u * 1024);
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

  // The fixture's registers read 0: no SPI flash answers at 0a:00.0. Neither flash is
  // read, and the listing says so in its exit code.
  const Finished list = Spawn({tree_->Backend(), "list"});
  EXPECT_EQ(list.code, 1) << list.err;
  EXPECT_EQ(list.out,
            " 0  Bus0A, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF1000  Flash not read: no SPI "
            "flash answers at BAR5\n"
            " 1  Bus0B, Dev00, Fun00, VID1CE5, DID0740  BAR5 00000000  Flash not read: no usable "
            "BAR5 (00000000)\n");

  const Finished refused = Spawn({tree_->Backend(), "erase", "--at", "0b:00.0"});
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.err,
            "ktx740upd: refusing 0b:00.0: no usable BAR5 (00000000); nothing was touched\n");

  // The tree's resource5 is a file of zeros: no SPI engine answers there, and the
  // erase says so instead of reporting an erase that did not happen. Nothing is
  // written, so logind is not asked for its inhibitor lock, and a system bus that is
  // not there goes unmentioned.
  const Finished erase = SpawnWith({tree_->Backend(), "erase", "--at", "0a:00.0"}, [] {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ktx740-no-bus", 1);
  });
  EXPECT_EQ(erase.code, 1);
  EXPECT_EQ(erase.out.substr(0, erase.out.find("Error")),
            "Controller 0a:00.0:\nPower Status: 3\nScan all device.\n");
  EXPECT_EQ(erase.err,
            "ktx740upd: the flash chip was not identified (it answered 000000); the 16 MiB "
            "limits apply\n"
            "ktx740upd: Error! Nothing was done: no SPI flash answers at BAR5!!\n"
            "ktx740upd: The flash is untouched.\n");
  for (const char* host : {"host0", "host1"}) {
    const std::vector<uint8_t> scan = ReadBytes(tree_->root() / "class/scsi_host" / host / "scan");
    EXPECT_EQ(std::string(scan.begin(), scan.end()), "- - -") << host;
  }
  // The lock file of the controller, with the PID of the last holder in it.
  EXPECT_TRUE(fs::is_regular_file(tree_->root() / "ktx740-0000:0a:00.0.lock"));
}

// A controller in D3hot with no SCSI host to ask (its driver unbound): the rescan
// asks nobody, and the tool says so before it goes on.
// (The fixture's BAR5 reads zeros, so the erase then finds no SPI flash there.)
TEST_F(CliLinuxTreeTest, RescanThatAsksNobodyIsSaid) {
  tree_->AddKtx740("0000:0a:00.0", 0xFEBF1000, 3, true);
  const Finished erase = Spawn({tree_->Backend(), "erase", "--at", "0a:00.0"});
  EXPECT_EQ(erase.code, 1) << erase.err;
  EXPECT_EQ(erase.out.rfind("Controller 0a:00.0:\nPower Status: 3\nScan all device.\n", 0), 0u)
      << erase.out;
  EXPECT_EQ(
      erase.err.rfind("ktx740upd: no SCSI host in " + (tree_->root() / "class/scsi_host").string() +
                          " was asked to rescan (is the controller's driver unbound?): "
                          "disks behind a controller in D3hot stay asleep\n",
                      0),
      0u)
      << erase.err;
}

// The backend's reason behind a failure is shown with it: here the controller's
// registers cannot be mapped (its resource5 is missing). In-process, on a virtual
// clock, since the flash's waits then run out. The lock held by this test process
// stands for another holder.
TEST_F(CliLinuxTreeTest, TheBackendsReasonIsShown) {
  tree_->AddKtx740("0000:0a:00.0", 0xFEBF1000, 0, false);
  VirtualClock clock(1000);
  session::BackendOptions on_the_clock = QuietBackendOptions();
  on_the_clock.clock = &clock;
  const std::string backend = tree_->Backend().substr(std::string("--backend=").size());
  const auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--backend", backend});
    std::ostringstream out, err;
    const int code = cli::Run(args, out, err, on_the_clock);
    return Finished{code, out.str(), err.str()};
  };
  const std::string reason = "cannot map physical address 0xFEBF10B4 through " +
                             tree_->root().string() +
                             "/bus/pci/devices/0000:0a:00.0/resource5: No such file or directory";

  // The refusal first: the flash was never asked.
  const Finished erase = tool({"erase"});
  EXPECT_EQ(erase.code, 1);
  EXPECT_EQ(erase.err,
            "ktx740upd: " + reason +
                ". The flash was not asked (\"Error! No flash or flash is invalid!!\").\n" +
                std::string(kUntouched));
  const Finished json = tool({"--json", "erase"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["reason"], reason);
  EXPECT_EQ(nlohmann::json::parse(json.out)["status"], "Error! No flash or flash is invalid!!");

  // A flash that was not read never shows as one without a header.
  const Finished list = tool({"list"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.out,
            " 0  Bus0A, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF1000  Flash not read: KTX740 "
            "header error: unable to read header version!\n");
  EXPECT_EQ(list.err, "ktx740upd: controller 0: " + reason +
                          ". The flash was not asked (\"KTX740 header error: unable to read header "
                          "version!\").\n");
  const Finished listed = tool({"--json", "list"});
  EXPECT_EQ(listed.code, 1);
  const nlohmann::json listing = nlohmann::json::parse(listed.out);
  const nlohmann::json& entry = listing["controllers"][0];
  EXPECT_EQ(entry["flashReason"], reason);
  EXPECT_TRUE(entry["flashHeaderVersion"].is_null());
  EXPECT_TRUE(entry["flashContainsOptionRom"].is_null());
  EXPECT_EQ(entry["flashStatus"], "KTX740 header error: unable to read header version!");
  EXPECT_TRUE(entry["flashNotRead"].is_null());
  EXPECT_EQ(listing["ok"], false);
  EXPECT_EQ(listing["status"], "1 flash could not be read");

  // Before an update: the flash's version is "not read", null under --json.
  const fs::path image = tree_->root() / "image.bin";
  {
    const std::vector<uint8_t> bytes = sim::ImageBuilder().Build();
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  const Finished update = tool({"update", image.string()});
  EXPECT_EQ(update.code, 1);
  EXPECT_NE(update.out.find("\nFlash Header Ver.: not read\n"), std::string::npos) << update.out;
  EXPECT_EQ(update.out.find("No Header\n"), std::string::npos) << update.out;
  const Finished updated = tool({"--json", "update", image.string()});
  EXPECT_TRUE(nlohmann::json::parse(updated.out)["flashHeaderVersion"].is_null()) << updated.out;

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
