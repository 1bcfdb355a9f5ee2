// The fixture of the safety tests: the default emulated machine with its first flash
// in a file of a scratch folder, and an image, run as separate processes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/process_testutil.h"
#include "sim/image_builder.h"

namespace ktx::cli {

using namespace process_testutil;  // NOLINT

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

}  // namespace ktx::cli
