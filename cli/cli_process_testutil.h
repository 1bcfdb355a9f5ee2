// What the process-level tests of both platforms start from: a folder of their own
// holding an update image, and the emulated machine whose first controller's flash
// lives in flash0.bin there, so that one process sees what another wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/process_testutil.h"
#include "sim/image_builder.h"

namespace ktx::cli {

class CliProcessTest : public testing::Test {
 protected:
  static constexpr uint32_t kChipSize = 512 * 1024;

  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("ktx740-process-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    image_ =
        sim::ImageBuilder().Version(2, 3, 4, 5).OptionRomOffset(0x400).OptionRom(0x400).Build();
    process_testutil::WriteBytes(dir_ / "image.bin", image_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The UTF-8 path of `name` (UTF-8) in the test's folder, as the tool takes it.
  std::string Path(const std::string& name) const {
    return (dir_ / std::filesystem::u8path(name)).u8string();
  }
  std::string Backend(const std::string& extra = "") const {
    return "--backend=sim:flash=" + Path("flash0.bin") + (extra.empty() ? "" : "," + extra);
  }

  // What the flash holds once `image_` is programmed.
  std::vector<uint8_t> Flashed() const {
    std::vector<uint8_t> flash(kChipSize, 0xFF);
    std::copy(image_.begin(), image_.end(), flash.begin());
    return flash;
  }

  std::filesystem::path dir_;
  std::vector<uint8_t> image_;
};

}  // namespace ktx::cli
