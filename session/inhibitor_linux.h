// The Linux inhibitor: logind's Inhibit on the system bus (DBUS_SYSTEM_BUS_ADDRESS,
// or the system's socket), whose file descriptor is the lock while it is open.
#pragma once

#include <cstdint>

namespace ktx {

inline constexpr char kLogindService[] = "org.freedesktop.login1";
inline constexpr char kLogindPath[] = "/org/freedesktop/login1";
inline constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
// How long the Inhibit call may take before the write goes on without the lock.
inline constexpr uint64_t kInhibitTimeoutUs = 5 * 1000 * 1000;

}  // namespace ktx
