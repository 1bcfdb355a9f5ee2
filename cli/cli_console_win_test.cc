// ktx740upd.exe and the console's control events under Wine: Ctrl+C sent to every
// program of this test's console, ktx740upd.exe among them, while it erases an
// emulated flash, before it does, and while it uses the test driver. The
// test program needs a console of its own (cmake/run_with_console.sh gives it one:
// the wine_console test) and lets the events pass it by.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "cli/process_testutil.h"
#include "cli/process_win_testutil.h"
#include "hw/winio.h"
#include "hw/winio_win_testutil.h"
#include "sim/image_builder.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT
using namespace winio_testutil;    // NOLINT

constexpr uint32_t kChipSize = 512 * 1024;

BOOL WINAPI LetPass(DWORD) { return TRUE; }

class WineConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
        << "no console: run under cmake/run_with_console.sh";
    // Not SetConsoleCtrlHandler(nullptr, TRUE): the programs started from here would
    // inherit it and ignore Ctrl+C.
    ASSERT_TRUE(SetConsoleCtrlHandler(LetPass, TRUE));
    dir_ = fs::temp_directory_path() / ("ktx740-console-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    image_ =
        sim::ImageBuilder().Version(2, 3, 4, 5).OptionRomOffset(0x400).OptionRom(0x400).Build();
    WriteBytes(Path("image.bin"), image_);
  }
  void TearDown() override {
    SetConsoleCtrlHandler(LetPass, FALSE);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Backend(const std::string& extra) const {
    return "--backend=sim:flash=" + Path("flash0.bin") + "," + extra;
  }
  std::vector<uint8_t> Flashed() const {
    std::vector<uint8_t> flash(kChipSize, 0xFF);
    std::copy(image_.begin(), image_.end(), flash.begin());
    return flash;
  }

  fs::path dir_;
  std::vector<uint8_t> image_;
};

// The chip erase takes a second of real time: Ctrl+C, sent while it runs, waits until
// the image is programmed and ends the tool before the read-back, which leaves the
// flash programmed but not verified, and whole. (Wine sends no Ctrl+Break; the
// handler's answer to it is tested in held_signals_win_test.cc.)
TEST_F(WineConsoleTest, CtrlCDuringTheEraseWaitsForTheWrite) {
  bool sent = false;
  const Finished run =
      Spawn({Backend("realtime,erase_ms=1000"), "update", Path("image.bin"), "--controller", "0"},
            [&](Running& running) {
              if (!sent && running.out.find("Wait WIP become zero") != std::string::npos) {
                sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
              }
            });
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.code, 130);
  EXPECT_EQ(run.err,
            "ktx740upd: Ctrl+C received; finishing the flash write first\n"
            "ktx740upd: interrupted by Ctrl+C\n"
            "ktx740upd: The flash is programmed but not verified: run compare.\n");
  EXPECT_NE(run.out.find("Complete flash update.\n"), std::string::npos);
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
}

// Nothing has been written yet while the presence check waits (two seconds of real
// time on a chip whose WIP never clears): Ctrl+C ends the erase at once.
TEST_F(WineConsoleTest, CtrlCBeforeTheEraseEndsAtOnce) {
  ASSERT_EQ(Spawn({Backend("d0"), "list"}).code, 0);  // creates the flash file
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  bool sent = false;
  const Finished run =
      Spawn({Backend("realtime,wipstuck"), "erase", "--controller", "0"}, [&](Running& running) {
        if (!sent && running.out.find("Power Status") != std::string::npos) {
          sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
        }
      });
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.code, 130);
  EXPECT_EQ(run.err, "ktx740upd: interrupted by Ctrl+C\nktx740upd: The flash is untouched.\n");
  EXPECT_EQ(run.out.find("Wait wip0 failed"), std::string::npos);
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
}

// Ctrl+C while ktx740upd.exe walks the bus through the test driver: it ends at its
// next request, and the service it installed is gone.
TEST_F(WineConsoleTest, CtrlCWhileTheDriverIsInUseRemovesTheService) {
  RemoveAnyWinIoService();  // left by a run that died half-way
  ASSERT_FALSE(QueryWinIoService().exists);
  ASSERT_TRUE(PlaceDriver(ProgramFolder()));
  bool sent = false;
  Finished run{};
  // Wine's driver host, still busy with the driver of the test before, now and then
  // fails the next start ("error code = 2"): that start is tried again, a few times.
  for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
    // Under Wine the user owns every folder: the planting check's finding is accepted.
    run = SpawnPolling({"--backend=winio:allow-unsafe-folder", "pci"}, [&](Running&) {
      // Once the driver runs for it: while the service starts, the event would reach
      // Wine's own process that hosts the driver, and end it.
      if (!sent && DriverUsers() == 1 && QueryWinIoService().state == SERVICE_RUNNING) {
        sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
      }
    });
    if (run.err.find("Initialize WinIo failed") == std::string::npos) break;
    EXPECT_FALSE(QueryWinIoService().exists) << "a failed start left the service behind";
  }
  DeleteFileW(DriverFile(ProgramFolder()).c_str());
  ASSERT_TRUE(sent) << "exit code " << run.code << ": " << run.err;
  EXPECT_EQ(run.code, 130);
  // After the warning of the planting check.
  const std::string interrupted = "ktx740upd: interrupted by Ctrl+C\n";
  ASSERT_GE(run.err.size(), interrupted.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - interrupted.size()), interrupted) << run.err;
  EXPECT_EQ(run.err.rfind("ktx740upd: warning: ", 0), 0u) << run.err;
  EXPECT_FALSE(QueryWinIoService().exists);
  EXPECT_EQ(DriverUsers(), 0);
}

}  // namespace
}  // namespace ktx::cli
