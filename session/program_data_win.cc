// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include "session/program_data_win.h"

#include "hw/windows_files.h"

namespace ktx::session {

std::string ProgramDataFolder() {
  PWSTR folder = nullptr;
  std::string text;
  // Asked of the system, not read from the environment, which the caller chooses.
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK && folder != nullptr)
    text = NarrowUtf8(folder);
  CoTaskMemFree(folder);
  return text;
}

}  // namespace ktx::session
