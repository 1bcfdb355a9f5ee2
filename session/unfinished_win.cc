// The records of unfinished updates on Windows: files in a folder whose access list
// lets only administrators and the system in, written to a temporary name, flushed,
// and moved into place.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <string>

#include "hw/windows_files.h"
#include "session/unfinished.h"

namespace ktx::session {
namespace {

// Administrators and the system, inherited by the files made inside.
constexpr wchar_t kAdministratorsOnlyFolder[] = L"O:BAD:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// Takes the error code as an argument because calls made after the failing one may change
// GetLastError.
std::string Failed(const std::string& what, const std::string& path, DWORD error) {
  return what + " " + path + ": " + SystemErrorText(error);
}

// Makes only the last folder of the path, with the administrators-only access list. An existing
// folder is used as it is, and an existing file in its place fails with ERROR_DIRECTORY.
bool MakeFolder(const std::wstring& folder, std::string* error) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
    *error = Failed("cannot use the folder", NarrowUtf8(folder), ERROR_DIRECTORY);
    return false;
  }
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // If the string cannot be converted, the folder is still made, with the default access list.
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnlyFolder,
                                                           SDDL_REVISION_1, &descriptor, nullptr)) {
    security.lpSecurityDescriptor = descriptor;
  }
  const BOOL made = CreateDirectoryW(folder.c_str(), &security);
  // Read before LocalFree, which may change the last error.
  const DWORD made_error = GetLastError();
  if (descriptor != nullptr) LocalFree(descriptor);
  // ERROR_ALREADY_EXISTS means another process made the folder meanwhile, which is treated as
  // success.
  if (!made && made_error != ERROR_ALREADY_EXISTS) {
    *error = Failed("cannot make the folder", NarrowUtf8(folder), made_error);
    return false;
  }
  return true;
}

}  // namespace

bool WriteRecordFile(const std::string& path, const std::string& contents, bool own_folder,
                     std::string* error) {
  const std::wstring wide = WidenUtf8(path);
  // Either separator ends the folder part, and a bare file name gets no folder made.
  const size_t slash = wide.find_last_of(L"\\/");
  if (own_folder && slash != std::wstring::npos && !MakeFolder(wide.substr(0, slash), error)) {
    return false;
  }
  const std::wstring temporary = wide + L".new";
  // Share mode 0 keeps other opens out while the file is written, and CREATE_ALWAYS empties a .new
  // left by an earlier attempt.
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = Failed("cannot write", NarrowUtf8(temporary), GetLastError());
    return false;
  }
  DWORD written = 0;
  // The contents go in one WriteFile call, and a short write counts as a failure. The flush puts
  // the bytes on the disk before the move.
  const bool ok =
      WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
      written == contents.size() && FlushFileBuffers(file);
  const DWORD write_error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(temporary.c_str());
    *error = Failed("cannot write", NarrowUtf8(temporary), write_error);
    return false;
  }
  // Replaces the old record in one step, and write-through makes the call return only once the
  // move is on the disk.
  if (!MoveFileExW(temporary.c_str(), wide.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD move_error = GetLastError();
    DeleteFileW(temporary.c_str());
    *error = Failed("cannot rename into", path, move_error);
    return false;
  }
  return true;
}

}  // namespace ktx::session
