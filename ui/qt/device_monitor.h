// Where the window hears of device changes, the counterpart of WM_DEVICECHANGE:
// udev's events of the pci subsystem in the program, a fake in tests.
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

// Whether an event of udev's `subsystem` (null: none given) counts as a device change.
// The window lists PCI functions: a disk, a USB stick or a desktop's polling of its
// drives changes nothing in the list, and must not wipe the status box.
bool IsDeviceChange(const char* subsystem);

std::unique_ptr<DeviceMonitor> MakeUdevMonitor();

}  // namespace ktx::qt
