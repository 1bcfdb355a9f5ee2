#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <string>
#include <type_traits>

#include "session/sha256.h"

namespace ktx {
namespace {

// CNG's hash calls, from bcrypt.dll loaded at the first hash by its full path in the
// system folder: it is no KnownDLL, so an import would be looked for in the
// program's folder first, where a planted copy would run with the program's rights.
// BCryptCreateHash with the object left to the system, not the one-call BCryptHash:
// Windows 7 and 8 have no BCryptHash.
struct Cng {
  decltype(&BCryptOpenAlgorithmProvider) open = nullptr;
  decltype(&BCryptCloseAlgorithmProvider) close = nullptr;
  decltype(&BCryptCreateHash) create = nullptr;
  decltype(&BCryptHashData) data = nullptr;
  decltype(&BCryptFinishHash) finish = nullptr;
  decltype(&BCryptDestroyHash) destroy = nullptr;

  // Loaded once for the process; kept to its end. Null members when it could not be.
  static const Cng& Get() {
    static const Cng loaded = Load();
    return loaded;
  }

 private:
  static Cng Load() {
    Cng cng;
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return cng;
    const std::wstring path = std::wstring(folder, length) + L"\\bcrypt.dll";
    const HMODULE library = LoadLibraryW(path.c_str());
    if (library == nullptr) return cng;
    const auto find = [library](auto* slot, const char* name) {
      *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(
          reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    };
    find(&cng.open, "BCryptOpenAlgorithmProvider");
    find(&cng.close, "BCryptCloseAlgorithmProvider");
    find(&cng.create, "BCryptCreateHash");
    find(&cng.data, "BCryptHashData");
    find(&cng.finish, "BCryptFinishHash");
    find(&cng.destroy, "BCryptDestroyHash");
    if (cng.open == nullptr || cng.close == nullptr || cng.create == nullptr ||
        cng.data == nullptr || cng.finish == nullptr || cng.destroy == nullptr) {
      return Cng();
    }
    return cng;
  }
};

bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

std::string Sha256Hex(const uint8_t* data, size_t size) {
  const Cng& cng = Cng::Get();
  if (cng.open == nullptr) return "";
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!Succeeded(cng.open(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return "";
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = Succeeded(cng.create(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  constexpr size_t kPiece = 0x40000000;
  for (size_t done = 0; ok && done < size; done += kPiece) {
    const size_t piece = size - done < kPiece ? size - done : kPiece;
    ok = Succeeded(cng.data(hash, const_cast<PUCHAR>(data + done), static_cast<ULONG>(piece), 0));
  }
  UCHAR digest[32];
  if (ok) ok = Succeeded(cng.finish(hash, digest, sizeof digest, 0));
  if (hash != nullptr) cng.destroy(hash);
  cng.close(algorithm, 0);
  return ok ? Sha256HexOfDigest(digest) : "";
}

}  // namespace ktx
