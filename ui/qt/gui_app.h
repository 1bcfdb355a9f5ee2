// ktx740upd-gui put together: the backend (this machine, or the emulated one of
// --simulate), the Qt window, TForm1 over it, and the device changes of udev. The
// program and its tests build the window the same way.
#pragma once

#include <QApplication>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/backend_session.h"
#include "ui/Main/main_form.h"
#include "ui/Main/session_driver.h"
#include "ui/qt/device_monitor.h"
#include "ui/qt/qt_view.h"
#include "ui/qt/timers.h"

namespace ktx::qt {

constexpr char kAppTitle[] = "ktx740upd-gui";
constexpr char kUsage[] = "Usage: ktx740upd-gui [--simulate[=OPTIONS]]";
// --help's text after kUsage.
constexpr char kHelpText[] =
    "The KTX740 Header Update Tool's window.\n"
    "\n"
    "  --simulate[=OPTIONS]  run on the emulated machine, OPTIONS as ktx740upd's\n"
    "                        --backend sim:OPTIONS (e.g. flash=/tmp/ktx.bin)\n"
    "  --help                show this text and end\n"
    "  --version             show the version and end\n"
    "\n"
    "Qt's own options (-platform offscreen, ...) are taken as well.\n";

// What the status box says when the window drives this machine without root, which
// the registers of the controllers need (the desktop entry starts it through pkexec).
constexpr char kNotRootWarning[] = "not root, no controller can be read";
// The driver's notice for a process that runs as root or not.
std::string NotRootNotice(bool root);
bool IsRoot();

struct GuiOptions {
  bool simulate = false;
  std::string simulateOptions;  // as --backend sim: takes them
};

// The application's style, icon and name, before any window is built.
void SetUpApplication(QApplication& app);

// The program's arguments, without its name. False with *error set for one that is
// not ours.
bool ParseGuiArguments(const std::vector<std::string>& args, GuiOptions* options,
                       std::string* error);

// --help or --version among the arguments: true with *text set to what goes to
// standard output (the program then ends with 0, without opening the display).
bool InformationRequested(const std::vector<std::string>& args, std::string* text);

// The one line said when no display can be opened, with `getenv` the environment's.
std::string NoDisplayText(const std::function<const char*(const char*)>& getenv);

// What the tests replace; each null or empty is the system's own.
struct GuiSeams {
  Timers* timers = nullptr;          // not owned
  DeviceMonitor* monitor = nullptr;  // not owned
  std::string settingsPath;          // else FindSettingsFile()
  std::string dialogDir;             // else the working folder
  session::BackendOptions backend;   // the session's test doubles (log, inhibitor)
};

class GuiApp {
 public:
  GuiApp();
  ~GuiApp();
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  // Opens the backend, builds the window and constructs TForm1 over it (settings,
  // hiding, driver). False with *error when the --simulate options are wrong; nothing
  // is shown then. A backend that can't be used is no failure here: every listing
  // shows its reason.
  bool Create(const GuiOptions& options, const GuiSeams& seams, std::string* error);
  // The creation event (the first listing, or the "Error" box), then the window is
  // shown and device changes start to count.
  void Start();

  QtView& view() { return *view_; }
  TForm1& form() { return *form_; }
  // The backend the window drives; null when it could not be opened.
  session::BackendSession* session();
  // Why device changes are not heard (udev unavailable), or empty.
  const std::string& monitorError() const { return monitorError_; }
  // The program's exit status: the event loop's `loopCode`, or 128 + N when signal N
  // came while the window drove a flash and closed it once that was over.
  int ExitCode(int loopCode) const { return signalled_ != 0 ? 128 + signalled_ : loopCode; }

 private:
  // A signal held while the window drove a flash: the window closes now.
  void SignalArrived(int signal_number);

  std::unique_ptr<SessionDriver> driver_;
  std::unique_ptr<QtView> view_;
  std::unique_ptr<TForm1> form_;
  std::unique_ptr<DeviceMonitor> ownMonitor_;
  DeviceMonitor* monitor_ = nullptr;
  std::string monitorError_;
  int signalled_ = 0;
};

}  // namespace ktx::qt
