// ktx740upd as a user runs it, the same on Linux and Windows: one process updates the
// emulated flash, the next ones list, compare and back it up.
#include <string>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_testutil.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

// The update writes flash0.bin through the emulated backend, and each later Spawn passes the same
// Backend() path, so list, compare and backup all read what that one process left behind.
TEST_F(CliProcessTest, UpdateThenASecondProcessSeesTheNewVersion) {
  const Finished update = Spawn({Backend(), "update", Path("image.bin"), "--controller", "0"});
  EXPECT_EQ(update.code, 0) << update.err;
  EXPECT_EQ(update.err, "");
  EXPECT_EQ(
      update.out.rfind(
          "Controller 02:00.0:\nBin Header Ver.: 02.03.04.05\nFlash Header Ver.: 01.00.02.05\n", 0),
      0u)
      << update.out;
  const std::string end =
      "Complete flash update.\nSPI Flash Updated Successfully.\n"
      "SPI flash updated successfully. Please reboot PC to let the change take effect.\n";
  // The size check keeps substr from throwing when the output is shorter than the expected tail.
  ASSERT_GE(update.out.size(), end.size());
  EXPECT_EQ(update.out.substr(update.out.size() - end.size()), end);
  // Flashed() is a 512 KiB chip of 0xFF with the image copied over its start.
  const std::vector<uint8_t> flash = Flashed();
  EXPECT_TRUE(ReadBytes(dir_ / "flash0.bin") == flash);

  const Finished list = Spawn({Backend(), "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
            " 0  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000  Flash Header Ver.: "
            "02.03.04.05  Flash Contains Option ROM: Yes");

  const Finished compare = Spawn({Backend(), "compare", Path("image.bin"), "--at", "02:00.0"});
  EXPECT_EQ(compare.code, 0);
  EXPECT_EQ(compare.out, "Controller 02:00.0:\nPower Status: 8\nCompared SPI Flash successfully\n");

  const Finished backup =
      Spawn({Backend(), "backup", Path("backup.bin"), "--size", "64", "--controller", "0"});
  EXPECT_EQ(backup.code, 0);
  // --size 64 yields 64 * 1024 = 65536 bytes, which must equal the start of the programmed flash.
  EXPECT_TRUE(ReadBytes(dir_ / "backup.bin") ==
              std::vector<uint8_t>(flash.begin(), flash.begin() + 64 * 1024));
}

}  // namespace
}  // namespace ktx::cli
