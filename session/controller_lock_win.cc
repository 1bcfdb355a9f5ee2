// On Windows a controller is locked either through a file (the emulated machine's
// flash file) or through a named mutex (a PCI location of this machine).
//
// A file is locked with LockFileEx on one byte far beyond its end: such a lock keeps
// out every other handle's lock of the same byte, while the file's own bytes stay free
// for the emulated chip, which writes them through a handle of its own in this very
// process. The lock goes with the handle, and with the process.
//
// A mutex is owned by the thread that took it; one whose owner ended without letting
// it go is abandoned, and the next wait takes it. The tool's one thread takes and
// lets go of it. The mutex is created in the namespace all sessions share, so that a
// service (a deployment tool) and a person at the console exclude each other, and
// with a security descriptor that lets administrators and the system alone open it.
// Anyone may create a mutex there, though: the Administrators group is made its
// owner, which only an administrator's program can do, and one found with another
// owner (made first by a program that is not an administrator's, to hold the
// controller) is refused.
#include <windows.h>
// sddl.h builds on windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "hw/pci.h"
#include "hw/windows_files.h"
#include "session/controller_lock.h"

namespace ktx {
namespace {

constexpr DWORD kLockOffsetHigh = 0x40000000;  // the byte at 2^62
constexpr wchar_t kAdministratorsOnly[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The lock's handle, told apart from a file's by its lowest bit (Windows handles are
// multiples of four).
constexpr intptr_t kMutexTag = 1;
// The mutex that stands for a controller: one name per PCI location, in the
// namespace every session of the machine shares (a service's included).
constexpr char kControllerMutexPrefix[] = "Global\\ktx740-";

LockAttempt Failure(const std::string& what, const std::string& name, DWORD error) {
  LockAttempt attempt;
  attempt.status = LockStatus::kFailed;
  attempt.reason = what + " " + name + ": " + SystemErrorText(error);
  return attempt;
}

// The owner of `object` as SID text; empty when it can't be read.
std::string OwnerOf(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::string text;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
      owner != nullptr) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(owner, &sid)) {
      text = NarrowUtf8(sid);
      LocalFree(sid);
    }
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  return text;
}

// Takes the mutex without waiting; *handle_out is the lock's handle once it is held.
LockAttempt LockMutex(const std::string& name, intptr_t* handle_out) {
  const std::wstring wide = WidenUtf8(name);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1,
                                                           &descriptor, nullptr)) {
    attributes.lpSecurityDescriptor = descriptor;
  }
  const HANDLE mutex = CreateMutexW(&attributes, FALSE, wide.c_str());
  const DWORD created_error = GetLastError();
  if (descriptor != nullptr) LocalFree(descriptor);
  if (mutex == nullptr) {
    // Only an administrator may make the Administrators group an object's owner.
    return Failure("cannot open the mutex", name,
                   created_error == ERROR_INVALID_OWNER ? ERROR_ACCESS_DENIED : created_error);
  }
  const std::string owner = OwnerOf(mutex);
  if (owner != "S-1-5-32-544" && owner != "S-1-5-18") {
    CloseHandle(mutex);
    LockAttempt refused;
    refused.status = LockStatus::kFailed;
    refused.reason = "the mutex " + name + " was made by " +
                     (owner.empty() ? std::string("an owner that can't be read") : owner) +
                     ", not by an administrator: a program that is not an administrator's holds it";
    return refused;
  }
  const DWORD waited = WaitForSingleObject(mutex, 0);
  LockAttempt attempt;
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    *handle_out = reinterpret_cast<intptr_t>(mutex) | kMutexTag;
    attempt.status = LockStatus::kHeld;
    return attempt;
  }
  const DWORD error = GetLastError();
  CloseHandle(mutex);
  if (waited == WAIT_TIMEOUT) {
    attempt.status = LockStatus::kBusy;
    return attempt;
  }
  return Failure("cannot lock", name, error);
}

}  // namespace

// Closing the file's handle releases its lock; a mutex is let go first.
void ControllerLock::Release() {
  if (handle_ == -1) return;
  if (handle_ & kMutexTag) {
    const HANDLE mutex = reinterpret_cast<HANDLE>(handle_ & ~kMutexTag);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  } else {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
  handle_ = -1;
}

LockAttempt LockController(const ControllerLockTarget& target) {
  LockAttempt attempt;
  if (!target.mutex_name.empty()) {
    intptr_t handle = -1;
    attempt = LockMutex(target.mutex_name, &handle);
    attempt.lock.handle_ = handle;
    return attempt;
  }
  if (target.path.empty()) {
    attempt.status = LockStatus::kHeld;
    return attempt;
  }
  const std::wstring wide = WidenUtf8(target.path);
  if (wide.empty()) return Failure("cannot open", target.path, ERROR_INVALID_NAME);
  // Read access is enough to lock; the file stays open to everyone else.
  const HANDLE file = CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      target.create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failure("cannot open", target.path, GetLastError());
  attempt.lock.handle_ = reinterpret_cast<intptr_t>(file);
  // A name such as CON or a pipe opens as something other than a file on a disk.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    LockAttempt refused;
    refused.reason = "cannot lock " + target.path + ": not a regular file";
    return refused;
  }
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return Failure("cannot lock", target.path, error);
    }
    attempt.status = LockStatus::kBusy;
    attempt.lock.Release();
    return attempt;
  }
  attempt.status = LockStatus::kHeld;
  return attempt;
}

ControllerLockTarget ControllerMutexTarget(uint16_t location) {
  ControllerLockTarget target;
  target.mutex_name = kControllerMutexPrefix + (kPciDomainPrefix + LocationText(location));
  return target;
}

}  // namespace ktx
