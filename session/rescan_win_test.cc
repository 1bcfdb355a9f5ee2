// The real rescan under Wine, which has cmd.exe but no diskpart.exe.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

#include "session/rescan.h"
#include "session/rescan_diskpart.h"

namespace ktx {
namespace {

std::set<std::string> TempFiles() {
  char directory[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, directory);
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((std::string(directory) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.insert(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

TEST(RescanWinTest, WithoutDiskpartNothingIsWrittenOrRun) {
  char system_directory[MAX_PATH] = {};
  ASSERT_NE(GetSystemDirectoryA(system_directory, MAX_PATH), 0u);
  const std::string system32(system_directory);
  ASSERT_TRUE(IsFilePresent(RealRescanSystem(), (system32 + "\\cmd.exe").c_str()));
  if (IsFilePresent(RealRescanSystem(), (system32 + "\\diskpart.exe").c_str())) {
    GTEST_SKIP() << "diskpart.exe is present: this is Windows, not Wine";
  }
  EXPECT_FALSE(IsFilePresent(RealRescanSystem(), system_directory));  // a directory

  const std::set<std::string> before = TempFiles();
  EXPECT_FALSE(RescanDisks());
  EXPECT_EQ(TempFiles(), before);
}

}  // namespace
}  // namespace ktx
