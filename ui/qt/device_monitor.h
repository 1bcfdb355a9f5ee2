// Where the window hears of device changes, the counterpart of WM_DEVICECHANGE:
// udev's events of the pci and block subsystems in the program, a fake in tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ktx::qt {

class DeviceMonitor {
 public:
  virtual ~DeviceMonitor() = default;
  // Starts listening; each event then calls `on_change` on the window's thread. False
  // with *error set when the system gives no events (the window then works without).
  virtual bool Start(std::function<void()> on_change, std::string* error) = 0;
};

// Subsystems whose events count as device changes.
constexpr const char* kMonitoredSubsystems[] = {"pci", "block"};

std::unique_ptr<DeviceMonitor> MakeUdevMonitor();

}  // namespace ktx::qt
