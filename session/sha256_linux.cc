#include <dlfcn.h>
#include <nettle/sha2.h>

#include <type_traits>

#include "session/sha256.h"

namespace ktx {
namespace {

// nettle's SHA-256, from the library loaded at the first hash rather than linked:
// linked, every command (a listing too) would pay for loading it, though only the
// record of an update or a compare hashes anything.
struct Nettle {
  decltype(&nettle_sha256_init) init = nullptr;
  decltype(&nettle_sha256_update) update = nullptr;
  decltype(&nettle_sha256_digest) digest = nullptr;

  // Loaded once for the process; kept to its end. Null members when it could not be.
  static const Nettle& Get() {
    static const Nettle loaded = Load();
    return loaded;
  }

 private:
  static Nettle Load() {
    Nettle nettle;
    // The soname of the ABI the header describes (struct sha256_ctx's layout).
    void* library = dlopen("libnettle.so.8", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nettle;
    const auto find = [library](auto* slot, const char* name) {
      *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(dlsym(library, name));
    };
    find(&nettle.init, "nettle_sha256_init");
    find(&nettle.update, "nettle_sha256_update");
    find(&nettle.digest, "nettle_sha256_digest");
    if (nettle.init == nullptr || nettle.update == nullptr || nettle.digest == nullptr) {
      return Nettle();
    }
    return nettle;
  }
};

}  // namespace

std::string Sha256Hex(const uint8_t* data, size_t size) {
  const Nettle& nettle = Nettle::Get();
  if (nettle.init == nullptr) return "";
  sha256_ctx context;
  nettle.init(&context);
  nettle.update(&context, size, data);
  uint8_t digest[SHA256_DIGEST_SIZE];
  nettle.digest(&context, sizeof digest, digest);
  return Sha256HexOfDigest(digest);
}

}  // namespace ktx
