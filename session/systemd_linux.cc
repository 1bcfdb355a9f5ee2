/*
 * Loads libsystemd's journal calls on the first SdJournal::Get and keeps them for the process;
 * when loading fails, the reason is left in failure instead of the program stopping.
 */
#include "session/systemd_linux.h"

#include <dlfcn.h>

#include <type_traits>

namespace ktx {
namespace {

SdJournal Load() {
  SdJournal sd;
  void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror gives the loader's reason, or null when it has none.
    const char* why = dlerror();
    sd.failure = std::string("no libsystemd: ") + (why != nullptr ? why : "cannot load it");
    return sd;
  }
  const auto find = [&](auto* slot, const char* name) {
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(dlsym(library, name));
    // Only the first missing name is reported, but the rest are still looked up, so some members
    // may be set while failure is not empty.
    if (*slot == nullptr && sd.failure.empty())
      sd.failure = std::string("libsystemd has no ") + name;
  };
  find(&sd.sendv, "sd_journal_sendv");
  find(&sd.open, "sd_journal_open");
  find(&sd.close, "sd_journal_close");
  find(&sd.add_match, "sd_journal_add_match");
  find(&sd.next, "sd_journal_next");
  find(&sd.get_data, "sd_journal_get_data");
  find(&sd.get_realtime_usec, "sd_journal_get_realtime_usec");
  find(&sd.get_usage, "sd_journal_get_usage");
  return sd;
}

}  // namespace

const SdJournal& SdJournal::Get() {
  static const SdJournal loaded = Load();
  return loaded;
}

}  // namespace ktx
