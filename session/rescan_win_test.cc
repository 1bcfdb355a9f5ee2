// The real rescan under Wine, which has cmd.exe but no diskpart.exe.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <set>
#include <string>

#include "session/rescan.h"
#include "session/rescan_diskpart.h"

namespace ktx {
namespace {

// Lists the names in the temp directory so a test can see whether the rescan left any file there;
// a failed search gives an empty set.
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
  wchar_t system_directory[MAX_PATH] = {};
  ASSERT_NE(GetSystemDirectoryW(system_directory, MAX_PATH), 0u);
  const std::u16string system32(system_directory, system_directory + wcslen(system_directory));
  ASSERT_TRUE(IsFilePresent(RealRescanSystem(), system32 + u"\\cmd.exe"));
  // On Windows diskpart.exe exists and the rescan would run it, so the test goes on only under
  // Wine.
  if (IsFilePresent(RealRescanSystem(), system32 + u"\\diskpart.exe")) {
    GTEST_SKIP() << "diskpart.exe is present: this is Windows, not Wine";
  }
  // IsFilePresent is false for a directory, not only for a missing path.
  EXPECT_FALSE(IsFilePresent(RealRescanSystem(), system32));  // a directory

  const std::set<std::string> before = TempFiles();
  // Without diskpart the rescan reports failure and leaves the temp directory as it was.
  EXPECT_FALSE(RescanDisks());
  EXPECT_EQ(TempFiles(), before);
}

}  // namespace
}  // namespace ktx
