// The emulated chip's flash file under a name outside the ANSI code page. The test
// binary has no manifest asking for the UTF-8 code page, so a path passed to the
// narrow calls would name another file; the wide calls find the right one.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx::sim {
namespace {

constexpr uint32_t kSize = 4096;

std::wstring TempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  return std::wstring(buffer, length);
}

std::string Utf8(const std::wstring& wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], size,
                      nullptr, nullptr);
  return text;
}

// The file's bytes, read through the wide name; empty when it cannot be opened.
std::vector<uint8_t> ReadWide(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::vector<uint8_t> bytes(kSize * 2);
  DWORD got = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

TEST(FlashFileWinTest, NameOutsideTheAnsiCodePage) {
  // "flash-é-中-Ω.bin": Latin, CJK and Greek, which no single ANSI code page holds.
  const std::wstring wide = TempFolder() + L"ktx740-flash-\u00e9-\u4e2d-\u03a9.bin";
  const std::string path = Utf8(wide);
  DeleteFileW(wide.c_str());

  VirtualClock clock;
  ChipOptions options;
  options.size = kSize;
  options.program_word_us = 0;
  options.flash_path = path;
  std::string error;
  {
    std::unique_ptr<Chip> chip = Chip::Create(clock, options, {1, 2, 3}, &error);
    ASSERT_NE(chip, nullptr) << error;
    std::vector<uint8_t> expected(kSize, 0xFF);
    expected[0] = 1;
    expected[1] = 2;
    expected[2] = 3;
    EXPECT_EQ(ReadWide(wide), expected) << "created under its own name";

    chip->WriteEnable();
    chip->PageProgram(8, 0x11223344);
    expected[8] = 0x44;
    expected[9] = 0x33;
    expected[10] = 0x22;
    expected[11] = 0x11;
    EXPECT_EQ(ReadWide(wide), expected) << "written through at once";
    EXPECT_EQ(chip->file_error(), "");
  }
  // A second machine finds the file and its contents.
  std::unique_ptr<Machine> machine = Machine::Create("size=4K,flash=" + path, &error);
  ASSERT_NE(machine, nullptr) << error;
  EXPECT_EQ(machine->chip(0)->contents()[8], 0x44);
  machine.reset();
  EXPECT_TRUE(DeleteFileW(wide.c_str()));
}

}  // namespace
}  // namespace ktx::sim
