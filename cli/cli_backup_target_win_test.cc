// What ktx740upd.exe refuses as a backup target before anything is read: a console,
// a device, and the file its standard output is redirected to, which the shell holds
// open while the tool runs; and the console by each of its names where there is one
// (the wine_console test gives one: a process without one cannot open it at all, and
// the backup fails there with the system's reason).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_testutil.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

class CliBackupTargetWinTest : public CliProcessTest {};

TEST_F(CliBackupTargetWinTest, NothingButAFileOnADisk) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> flash = ReadBytes(Path("flash0.bin"));
  const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r', '\r', '\n'};
  const std::string not_on_disk = "' cannot take the backup: it is not a file on a disk";
  const std::string output =
      "' cannot take the backup: it is the standard output, where the program's messages go";
  struct Case {
    std::string target;
    bool update;            // update --backup-to TARGET, else backup TARGET
    bool output_to_target;  // the standard output is redirected to out.bin
    std::string err;
  };
  const Case cases[] = {
      {"\\\\.\\NUL", false, false,
       "ktx740upd: FILE: '\\\\.\\NUL" + not_on_disk + " (see ktx740upd backup --help)\n"},
      {"NUL", true, false,
       "ktx740upd: --backup-to: 'NUL" + not_on_disk + " (see ktx740upd update --help)\n"},
      {Path("out.bin"), false, true,
       "ktx740upd: FILE: '" + Path("out.bin") + output + " (see ktx740upd backup --help)\n"},
      {Path("out.bin"), true, true,
       "ktx740upd: --backup-to: '" + Path("out.bin") + output + " (see ktx740upd update --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.update ? " (update)" : ""));
    WriteBytes(Path("out.bin"), earlier);
    const std::vector<std::string> args =
        c.update
            ? std::vector<std::string>{Backend(), "update",      Path("image.bin"), "--controller",
                                       "0",       "--backup-to", c.target}
            : std::vector<std::string>{Backend(), "backup",       c.target, "--size",
                                       "4",       "--controller", "0"};
    const Finished run = Spawn(args, nullptr, "", c.output_to_target ? Path("out.bin") : "");
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(ReadBytes(Path("out.bin")), earlier);
    EXPECT_EQ(ReadBytes(Path("flash0.bin")), flash);
  }
}

class WineConsoleBackupTargetTest : public CliProcessTest {
 protected:
  void SetUp() override {
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
        << "no console: run under cmake/run_with_console.sh";
    CliProcessTest::SetUp();
  }
};

TEST_F(WineConsoleBackupTargetTest, TheConsoleByAnyName) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> flash = ReadBytes(Path("flash0.bin"));
  for (const std::string target : {"CON", "CONOUT$", "\\\\.\\CON"}) {
    SCOPED_TRACE(target);
    const Finished run = Spawn({Backend(), "backup", target, "--size", "4", "--controller", "0"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "ktx740upd: FILE: '" + target +
                           "' cannot take the backup: it is not a file on a disk (see ktx740upd "
                           "backup --help)\n");
  }
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), flash);
}

}  // namespace
}  // namespace ktx::cli
