// What tests need of the Linux backend (backend_session_linux.cc).
#pragma once

namespace ktx::session {

// Where `--backend linux` keeps its lock files, one per PCI location: a folder of the
// tool's own that only root can write to, made when missing.
inline constexpr char kDefaultLockDir[] = "/run/ktx740upd";

}  // namespace ktx::session
