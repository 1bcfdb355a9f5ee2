// DeviceMonitor over libudev: a netlink monitor of udev's processed events, read
// when its socket becomes readable in the window's event loop.
#include <libudev.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

#include "ui/qt/device_monitor.h"

namespace ktx::qt {
namespace {

constexpr char kPciSubsystem[] = "pci";

struct UdevDeleter {
  void operator()(udev* handle) const { udev_unref(handle); }
  void operator()(udev_monitor* handle) const { udev_monitor_unref(handle); }
  void operator()(udev_device* handle) const { udev_device_unref(handle); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

class UdevMonitor : public DeviceMonitor {
 public:
  bool Start(std::function<void()> on_change, std::string* error) override {
    const auto fail = [error](const char* step) {
      *error = std::string(step) + ": " + std::strerror(errno);
      return false;
    };
    udev_.reset(udev_new());
    if (!udev_) return fail("udev_new");
    // "udev": events after udev has handled them, so the device is ready to be read.
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (!monitor_) return fail("udev_monitor_new_from_netlink");
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), kPciSubsystem, nullptr) < 0)
      return fail("udev_monitor_filter_add_match_subsystem_devtype");
    if (udev_monitor_enable_receiving(monitor_.get()) < 0)
      return fail("udev_monitor_enable_receiving");
    const int fd = udev_monitor_get_fd(monitor_.get());
    if (fd < 0) return fail("udev_monitor_get_fd");
    on_change_ = std::move(on_change);
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { Drain(); });
    return true;
  }

 private:
  // Every event waiting on the socket (it does not block); one change each. The
  // filter in the kernel lets only PCI events through; what still comes is checked.
  void Drain() {
    while (UdevPtr<udev_device> device{udev_monitor_receive_device(monitor_.get())}) {
      if (on_change_ && IsDeviceChange(udev_device_get_subsystem(device.get()))) on_change_();
    }
  }

  UdevPtr<udev> udev_;
  UdevPtr<udev_monitor> monitor_;
  std::unique_ptr<QSocketNotifier> notifier_;  // before the monitor whose socket it watches
  std::function<void()> on_change_;
};

}  // namespace

bool IsDeviceChange(const char* subsystem) {
  return subsystem != nullptr && std::strcmp(subsystem, kPciSubsystem) == 0;
}

std::unique_ptr<DeviceMonitor> MakeUdevMonitor() { return std::make_unique<UdevMonitor>(); }

}  // namespace ktx::qt
