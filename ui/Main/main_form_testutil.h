// The window on the emulated machine, for tests: a FakeView, a driver over
// sim::Machine on a virtual clock, settings files held in memory, a recorded rescan.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "hw/pci.h"
#include "session/backend_session.h"
#include "sim/machine.h"
#include "ui/Main/main_form.h"
#include "ui/Main/view_testutil.h"

namespace ktx {

class SimDriver : public Driver {
 public:
  explicit SimDriver(sim::Machine& machine) : machine_(machine) {}
  bool Open(uint32_t* error) override {
    ++opens;
    if (failWith) {
      machine_.Close();
      *error = *failWith;
      return false;
    }
    machine_.Open();
    return true;
  }
  void Close() override {
    ++closes;
    machine_.Close();
  }
  Backend& backend() override { return machine_; }
  std::string DescribeOpenFailure(uint32_t error) override {
    return failureText ? *failureText : Driver::DescribeOpenFailure(error);
  }
  std::string Warning() override { return warning; }
  // The flash run's session over the same machine, made with `options` when first
  // asked for.
  session::BackendSession* session() override {
    if (!session_) session_ = session::EmulatedSession(machine_, options);
    return session_.get();
  }

  session::BackendOptions options;         // the session's test doubles
  std::optional<uint32_t> failWith;        // the error code of a failing open
  std::optional<std::string> failureText;  // the driver's own account of it
  std::string warning;                     // what the open found
  int opens = 0;
  int closes = 0;

 private:
  sim::Machine& machine_;
  std::unique_ptr<session::BackendSession> session_;
};

// Header images as the tool reads them.
inline std::vector<uint8_t> HeaderImage(uint8_t v0, uint8_t v1, uint8_t v2, uint8_t v3) {
  std::vector<uint8_t> image(0x400, 0);
  image[2] = MakerVendorId & 0xFF;
  image[3] = MakerVendorId >> 8;
  image[8 + 3] = 0x08;                                  // end marker at 8
  for (int i = 0; i < 4; ++i) image[8 + 4 + i] = 0xFF;  // option ROM offset beyond the image
  image[16] = v0;
  image[17] = v1;
  image[18] = v2;
  image[19] = v3;
  return image;
}

class FormTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kFirst = PackLocation(2, 0, 0);
  static constexpr uint16_t kSecond = PackLocation(3, 0, 0);
  static constexpr uint32_t kFirstBar5 = 0xFEB00000;
  static constexpr uint32_t kSecondBar5 = 0xFEA00000;
  static constexpr uint32_t kChipSize = 64 * 1024;

  FormTest() : machine(clock), view(clock), driver(machine) {
    main_unit::Reset();
    // A listing makes some 400,000 requests; tests that look at them turn this on.
    machine.set_recording(false);
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("ktx740-form-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root_);
    dir = (root_ / "").string();
    env.driver = &driver;
    env.clock = &clock;
    env.programDir = dir;
    env.fileVersion = FileVersion{1, 0, 0, 1};
    env.readIniString = [this](const std::string& path, const std::string& section,
                               const std::string& key) { return ReadIni(path, section, key); };
    driver.options.rescanDisks = [this] {
      view.log.push_back("rescan");
      busyAtRescan.push_back(form ? form->FBusy : -1);
      return true;
    };
  }
  ~FormTest() override {
    form.reset();
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  // A host bridge and the two KTX740s, the first holding a header of version 01.02.10.255
  // and the second 00.00.00.07.
  void BuildMachine() {
    machine.AddFunction(PackLocation(0, 0, 0), 0x8086, 0x1237, 0x060000);
    AddController(kFirst, kFirstBar5, HeaderImage(1, 2, 10, 255));
    AddController(kSecond, kSecondBar5, HeaderImage(0, 0, 0, 7));
  }
  void AddController(uint16_t location, uint32_t bar5, const std::vector<uint8_t>& contents) {
    sim::ChipOptions chip;
    chip.size = kChipSize;
    std::vector<uint8_t> bytes(kChipSize, 0xFF);
    std::copy(contents.begin(), contents.end(), bytes.begin());
    chip.flash_path = WriteFile("flash" + std::to_string(location) + ".bin", bytes);
    std::string error;
    ASSERT_TRUE(machine.AddKtx740(location, 0x0740, bar5, chip, &error)) << error;
  }
  std::vector<uint8_t> FlashContents(uint16_t location) {
    return ReadFile(dir + "flash" + std::to_string(location) + ".bin");
  }

  // Constructs the window and runs its creation event, as the application does.
  void Start() {
    Construct();
    form->FormCreate();
  }
  void Construct() {
    form = std::make_unique<TForm1>(view, env);
    view.set_form(form.get());
  }

  void SetSettings(const std::string& contents) { iniFiles[dir + "ktx740upd_win.ini"] = contents; }

  // A file in the program's folder; returns its path.
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // What the system's INI reader gives: the value with its surrounding blanks removed,
  // empty for a missing file, section or key.
  std::string ReadIni(const std::string& path, const std::string& section, const std::string& key) {
    iniReads.push_back(path + " [" + section + "] " + key);
    auto file = iniFiles.find(path);
    if (file == iniFiles.end()) return "";
    std::string current;
    size_t start = 0;
    const std::string& text = file->second;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line[0] == '[') {
        current = line.substr(1, line.find(']') - 1);
      } else if (current == section && line.rfind(key + "=", 0) == 0) {
        std::string value = line.substr(key.size() + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        return value;
      }
    }
    return "";
  }

  std::filesystem::path root_;
  std::string dir;  // the program's folder, with its separator
  VirtualClock clock;
  sim::Machine machine;
  FakeView view;
  SimDriver driver;
  FormEnvironment env;
  std::map<std::string, std::string> iniFiles;
  std::vector<std::string> iniReads;
  std::vector<int> busyAtRescan;  // FBusy at each rescan
  std::unique_ptr<TForm1> form;
};

}  // namespace ktx
