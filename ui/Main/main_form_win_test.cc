// The window's paths on Windows. This test binary carries no manifest that makes
// UTF-8 the ANSI code page, as programs on Windows before 10 1903 run: a UTF-8 path
// handed to a narrow (ANSI) call there names another file.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "flash/header.h"
#include "flash/surface_testutil.h"
#include "ui/Main/main_form_testutil.h"

namespace ktx {
namespace {

std::wstring WideOf(const std::string& utf8) {
  const int count =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], count);
  return wide;
}

bool WriteWide(const std::string& utf8_path, const std::vector<uint8_t>& bytes) {
  HANDLE file = CreateFileW(WideOf(utf8_path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

TEST_F(FormTest, HeaderFileWithANonAsciiNameLoadsAndUpdates) {
  ASSERT_NE(GetACP(), static_cast<UINT>(CP_UTF8)) << "this test needs an ANSI code page";
  const std::string path = dir + "kt\xC3\xBC.bin";  // "ktü.bin" in UTF-8
  const std::vector<uint8_t> image = HeaderImage(9, 8, 7, 6);
  ASSERT_TRUE(WriteWide(path, image));
  // What a narrow open of the same text finds: nothing.
  std::FILE* narrow = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(narrow, nullptr);
  if (narrow != nullptr) std::fclose(narrow);

  RecordingSurface surface;
  EXPECT_EQ(LoadHeaderFile(surface, path, true), 1) << surface.status;
  EXPECT_EQ(surface.Get(Field::kBinHeaderVersion), "09.08.07.06");
  EXPECT_EQ(surface.status, "");

  // The window: the file dialog's answer, the check, and the update that reads it again.
  BuildMachine();
  Start();
  view.dialogAnswers.push_back(path);
  form->LoadBtnClick();
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "09.08.07.06");
  ASSERT_TRUE(view.Enabled(Control::UpdateBtn)) << view.Text(Control::StatusEdit);
  form->UpdateBtnClick();
  EXPECT_EQ(view.Text(Control::StatusEdit), "SPI Flash Updated Successfully.");
  const std::vector<uint8_t> flash = FlashContents(kFirst);
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

}  // namespace
}  // namespace ktx
