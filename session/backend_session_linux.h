// What tests need of the Linux backend (backend_session_linux.cc).
#pragma once

namespace ktx::session {

// Where `--backend linux` keeps its lock files, one per PCI location: a folder of the
// tool's own that only root can write to, made when missing.
inline constexpr char kDefaultLockDir[] = "/run/ktx740upd";
// Where it keeps the records of unfinished updates, one per PCI location: a folder of
// the tool's own that only root can read or write, made when missing; it outlives a
// reboot, as the record must.
inline constexpr char kDefaultStateDir[] = "/var/lib/ktx740upd";

}  // namespace ktx::session
