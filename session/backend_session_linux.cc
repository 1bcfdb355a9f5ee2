// The linux backend (--backend linux, the Qt window): this machine through sysfs, its
// lock files and its SCSI hosts.
#include "session/backend_session_linux.h"

#include "hw/backend_linux.h"
#include "hw/clock.h"
#include "hw/pci.h"
#include "session/backend_session.h"
#include "session/rescan_linux.h"

namespace ktx::session {
namespace {

// Binds a LinuxBackend to one sysfs tree and one memory device, and names a controller's lock file
// and unfinished-update record by the sysfs name of its PCI location, under the folders given.
class LinuxSession : public BackendSession {
 public:
  // Members are built in declaration order, and backend_ comes last, so clock_ is already bound
  // when backend_ is handed it.
  LinuxSession(const std::string& sysfs, const std::string& devmem, std::string lockdir,
               std::string statedir, Clock& clock)
      : sysfs_(sysfs),
        lockdir_(std::move(lockdir)),
        statedir_(std::move(statedir)),
        clock_(clock),
        backend_(sysfs, devmem, clock_) {}
  bool Open() { return backend_.Open(); }
  Backend& backend() override { return backend_; }
  Clock& clock() override { return clock_; }
  std::string LastError() const override { return backend_.last_error(); }

  ControllerLockTarget LockTarget(uint16_t location) const override {
    // The three flags are create, record_holder and private_folder, with no mutex name;
    // PackLocation(2, 0, 0) under the default folder gives
    // "/run/ktx740upd/ktx740-0000:02:00.0.lock".
    return {lockdir_ + "/ktx740-" + SysfsName(location) + ".lock", true, true, true};
  }
  UnfinishedPlace UnfinishedPlaceOf(uint16_t location) const override {
    return {statedir_ + "/unfinished-" + SysfsName(location), true};
  }
  // The returned pointer owns nothing: its deleter only calls Unconfine, so it must not outlive
  // this session.
  std::shared_ptr<void> ConfineTo(uint16_t location) override {
    backend_.Confine(location);
    return std::shared_ptr<void>(
        &backend_, [](void* backend) { static_cast<LinuxBackend*>(backend)->Unconfine(); });
  }
  // The hosts of the sysfs tree that --backend names, never this machine's own
  // when another tree is given.
  bool SystemRescan() override { return RescanScsiHosts(sysfs_, &rescan_note_); }
  std::string RescanNote() const override { return rescan_note_; }

 private:
  const std::string sysfs_;
  const std::string lockdir_;
  const std::string statedir_;
  Clock& clock_;
  LinuxBackend backend_;
  std::string rescan_note_;
};

// Options are comma-separated key=value pairs, and a later key overrides an earlier one. Empty
// options keep every default, and a trailing comma ends the loop cleanly.
BackendResult CreateLinux(const std::string& options, Clock& clock) {
  std::string sysfs = "/sys";
  std::string devmem = "/dev/mem";
  std::string lockdir = kDefaultLockDir;
  std::string statedir = kDefaultStateDir;
  size_t begin = 0;
  while (begin < options.size()) {
    size_t end = options.find(',', begin);
    if (end == std::string::npos) end = options.size();
    const std::string option = options.substr(begin, end - begin);
    const size_t equals = option.find('=');
    const std::string key = option.substr(0, equals);
    // A missing '=', an empty value ("sysfs=") or an empty segment from ",," counts as malformed,
    // as does any key other than the four.
    if (equals == std::string::npos || equals + 1 == option.size() ||
        (key != "sysfs" && key != "devmem" && key != "lockdir" && key != "statedir")) {
      return BackendUsage("--backend linux: unknown or malformed option '" + option +
                          "' (sysfs=PATH, devmem=PATH, lockdir=PATH, statedir=PATH)");
    }
    // The conditional picks which variable takes the value, so each key writes only its own
    // setting.
    const std::string value = option.substr(equals + 1);
    (key == "sysfs"     ? sysfs
     : key == "devmem"  ? devmem
     : key == "lockdir" ? lockdir
                        : statedir) = value;
    // Stepping past the comma ends the loop once begin passes the string's end.
    begin = end + 1;
  }
  auto session = std::make_unique<LinuxSession>(sysfs, devmem, lockdir, statedir, clock);
  BackendResult result;
  // A failed open returns only the backend's error, and the unopened session is destroyed.
  if (!session->Open()) {
    result.error = session->LastError();
    return result;
  }
  result.session = std::move(session);
  return result;
}

}  // namespace

const char kDefaultBackend[] = "linux";
const char kBackendHelp[] =
    "linux[:sysfs=PATH,devmem=PATH,lockdir=PATH,statedir=PATH] (this machine, through sysfs) or "
    "sim[:OPTIONS] (the emulated machine)";

BackendResult CreateSystemBackend(const std::string& name, const std::string& options,
                                  const BackendOptions& choices, bool* known) {
  *known = name == kDefaultBackend;
  // Any other name returns an empty result, with *known telling the caller it was not this
  // backend's.
  if (!*known) return BackendResult();
  // A clock from the choices is used if one is given; otherwise the real clock is.
  return CreateLinux(options, choices.clock != nullptr ? *choices.clock : RealClock());
}

}  // namespace ktx::session
