// ktx740upd.exe as a user runs it: separate processes over one emulated flash file,
// with their exit codes, standard output and standard error, as on Linux; and what
// is Windows' own: CR LF line ends, a file name outside the ANSI code page, the
// file lock of the emulated flash, output that can't be written.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_testutil.h"
#include "cli/process_win_testutil.h"
#include "cli/system_texts_testutil.h"
#include "session/controller_lock.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

// The shared fixture, under a name of Windows' own.
class CliProcessWinTest : public CliProcessTest {};

// Exit codes and their first words, and --json at every exit.
TEST_F(CliProcessWinTest, ExitCodesAndJson) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } cases[] = {
      {{"--backend=sim", "info", Path("image.bin")}, 0, ""},
      {{"--backend=sim", "info", Path("missing.bin")},
       1,
       "ktx740upd: Open Header BIN File Error!!: " + system_texts::NoSuchFile()},
      {{Backend("nochip"), "erase", "--controller", "0"},
       1,
       "ktx740upd: Error! No flash or flash is invalid!!"},
      {{"--backend=sim", "update"}, 2, "ktx740upd: "},
      {{"--backend=sim", "erase"}, 2, "ktx740upd: 2 controllers are listed"},
      {{"--backend=sim:bogus", "list"}, 2, "ktx740upd: --backend sim: unknown sim option 'bogus'"},
      {{"--backend=linux", "list"},
       2,
       "ktx740upd: --backend: unknown backend 'linux' (winio or sim[:OPTIONS])"},
      {{"--backend=winio:sysfs=C:\\", "list"},
       2,
       "ktx740upd: --backend winio: unknown option 'sysfs=C:\\' (it takes only "
       "allow-unsafe-folder)"},
      {{"--backend=sim", "erase", "--controller", "7"}, 3, "ktx740upd: no controller 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Finished run = Spawn(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;

    std::vector<std::string> json = c.args;
    json.insert(json.begin(), "--json");
    const Finished object = Spawn(json);
    EXPECT_EQ(object.code, c.code);
    nlohmann::json result;
    ASSERT_NO_THROW(result = nlohmann::json::parse(object.out)) << object.out;
    EXPECT_EQ(result["exitCode"], c.code);
    EXPECT_EQ(result["ok"], c.code == 0);
  }
}

// Text output off a console ends its lines in CR LF, JSON included.
TEST_F(CliProcessWinTest, LinesEndInCrLf) {
  const Finished pci = SpawnKeepingLineEnds({"--backend=sim", "pci"});
  EXPECT_EQ(pci.out,
            "Bus00, Dev00, Fun00, VID8086\r\nBus00, Dev1F, Fun02, VID8086\r\n"
            "Bus02, Dev00, Fun00, VID1CE5\r\nBus03, Dev00, Fun00, VID1CE5\r\n"
            "Bus05, Dev00, Fun00, VID1CE5\r\n");
  const Finished json = SpawnKeepingLineEnds({"--backend=sim", "--json", "--version"});
  EXPECT_EQ(json.out.substr(0, 3), "{\r\n");
  EXPECT_EQ(nlohmann::json::parse(json.out)["version"], KTX740_VERSION);
}

// A file name outside the ANSI code page reaches the tool whole through the wide
// command line, and is read, programmed and written through the wide file calls.
TEST_F(CliProcessWinTest, ANameOutsideTheAnsiCodePage) {
  const std::string name = "k\xC5\xA3x \xE2\x82\xAC.bin";  // "kţx €.bin"
  WriteBytes(dir_ / fs::u8path(name), image_);
  const Finished info = Spawn({"--backend=sim", "--json", "info", Path(name)});
  EXPECT_EQ(info.code, 0) << info.err;
  const auto result = nlohmann::json::parse(info.out);
  EXPECT_EQ(result["file"], Path(name));
  EXPECT_EQ(result["binHeaderVersion"], "02.03.04.05");
  const Finished update = Spawn({Backend(), "update", Path(name), "--controller", "0",
                                 "--backup-to", Path("\xC3\xBC" + name)});
  EXPECT_EQ(update.code, 0) << update.err;
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
  // The default 1024 KB, cut to the 512 KiB the chip holds.
  EXPECT_EQ(ReadBytes(dir_ / fs::u8path("\xC3\xBC" + name)).size(), 512u * 1024);
}

// The image by another spelling (Windows' names ignore case) is no backup file.
TEST_F(CliProcessWinTest, TheImageByAnotherSpellingIsRefusedAsBackup) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  const std::string other = Utf8((dir_ / "." / "IMAGE.BIN").wstring());
  const Finished run =
      Spawn({Backend(), "update", Path("image.bin"), "--controller", "0", "--backup-to", other});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "ktx740upd: --backup-to: '" + other +
                         "' is the image itself; the backup would replace it (see ktx740upd "
                         "update --help)\n");
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
  EXPECT_EQ(ReadBytes(Path("image.bin")), image_);
}

// One action per controller at a time: while this process holds the emulated
// controller's flash file locked, a second action is refused and touches nothing,
// and a listing leaves that flash alone and fails.
TEST_F(CliProcessWinTest, AControllerHeldElsewhereIsLeftAlone) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  {
    const LockAttempt held = LockController({Path("flash0.bin"), false, false});
    ASSERT_EQ(held.status, LockStatus::kHeld) << held.reason;
    const Finished erase = Spawn({Backend(), "erase", "--controller", "0"});
    EXPECT_EQ(erase.code, 1);
    EXPECT_EQ(erase.err,
              "ktx740upd: controller 02:00.0 is in use by another process; nothing was done\n");
    const Finished list = Spawn({Backend(), "list"});
    EXPECT_EQ(list.code, 1);
    EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
              " 0  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000  Flash not read: in use "
              "by another process");
    EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
  }
  const Finished erase = Spawn({Backend(), "erase", "--controller", "0"});
  EXPECT_EQ(erase.code, 0) << erase.err;
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), std::vector<uint8_t>(kChipSize, 0xFF));
}

// Output that goes nowhere is no failure (NUL takes it all); output whose reader has
// gone fails the run once it has ended, and never stops an update before that.
TEST_F(CliProcessWinTest, OutputWhoseReaderHasGone) {
  const Finished nul = Spawn({Backend(), "list"}, nullptr, "", "NUL");
  EXPECT_EQ(nul.code, 0) << nul.err;
  EXPECT_EQ(nul.err, "");

  fs::remove(Path("flash0.bin"));
  bool closed = false;
  const Finished run =
      Spawn({Backend("realtime,erase_ms=500"), "update", Path("image.bin"), "--controller", "0"},
            [&](Running& running) {
              if (!closed && running.out.find("Wait WIP become zero") != std::string::npos) {
                running.CloseOutput();
                closed = true;
              }
            });
  ASSERT_TRUE(closed);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err.rfind("ktx740upd: cannot write to standard output: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("interrupted"), std::string::npos);
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
}

}  // namespace
}  // namespace ktx::cli
