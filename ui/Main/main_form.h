// TForm1: the main window's behaviour, once, over the View of any toolkit. It lists
// the controllers, shows their flash headers, prepares and runs the flash actions and
// carries the diagnostics panel. It is also the Surface the flash and action routines
// report through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash/controller.h"
#include "flash/surface.h"
#include "hw/hw_access.h"
#include "ui/Main/view.h"

namespace ktx {

class Backend;
class Clock;
class FlashWriteSpan;
namespace session {
class BackendSession;
struct FlashRunResult;
}  // namespace session

// The window's hardware driver: on Windows the WinIo client, with --simulate the
// emulated machine.
class Driver {
 public:
  virtual ~Driver() = default;
  // True when the driver opened. Otherwise *error is the system's last-error code of
  // the step that failed, read right after the failure.
  virtual bool Open(uint32_t* error) = 0;
  // Safe whether or not Open succeeded.
  virtual void Close() = 0;
  // What every listing shows in the "Error" box when Open failed with `error`. The
  // WinIo client's text with the code; a driver whose failures have a reason of their
  // own tells that instead.
  virtual std::string DescribeOpenFailure(uint32_t error);
  // What the access operations go through; its IsOpen() follows Open and Close.
  virtual Backend& backend() = 0;
  // What the operator should know about the driver, read after Open whatever it
  // returned (a driver file that others could replace); empty when nothing.
  virtual std::string Warning() { return std::string(); }
  // The session the flash is read and written through (session/flash_run.h); null
  // when there is none, and then no flash is ever read or written.
  virtual session::BackendSession* session() { return nullptr; }
};

// The four numbers of the program's file version, most significant first.
struct FileVersion {
  unsigned major = 0, minor = 0, release = 0, build = 0;
};

// Everything the window takes from the system; the toolkit fills it in, tests fake it.
struct FormEnvironment {
  Driver* driver = nullptr;  // not owned; outlives the window
  Clock* clock = nullptr;    // what the flash engine's waits run on
  // The program's own folder, ending in its separator ("C:\\Tools\\").
  std::string programDir;
  // The settings file; empty means the one next to the program (kSettingsFileName in
  // programDir).
  std::string settingsPath;
  // The folder the file dialogs open in first; empty means programDir.
  std::string dialogDir;
  // Absent when the program carries no version resource.
  std::optional<FileVersion> fileVersion;
  // The raw text of `key` in `section` of the INI file at `path`, as the system's INI
  // reader delivers it; empty when the file, the section or the key is absent.
  std::function<std::string(const std::string& path, const std::string& section,
                            const std::string& key)>
      readIniString;
  // Told when a flash action's writes begin and end instead of a sleep inhibitor
  // made for each action (the Win32 window keeps one for its life); not owned, null:
  // the run makes its own.
  FlashWriteSpan* writeSpan = nullptr;
  // The program's name as the system log's records and the sleep inhibitor give it.
  std::string programName;
  // A signal that asks the program to end came while the window drove a flash, and
  // was held until the flash was left alone: the toolkit ends the program. Empty: the
  // signal is dropped.
  std::function<void(int signal_number)> signalArrived;
  // A line for the operator beside the status box (the machine cannot be kept awake,
  // what the disk rescan could not do); the toolkit puts it where such lines go.
  // Empty: dropped.
  std::function<void(const std::string& line)> note;
};

// State of the window's unit, shared by the one window and the routines it calls.
namespace main_unit {
extern std::string SettingsPath;
extern bool AdvancedMode;
extern ktx::ControllerList ControllerList;
// Back to the state at program start (64 cleared entries, path empty, mode off).
void Reset();
}  // namespace main_unit

class TForm1 : public Surface {
 public:
  // The constructor body: gauge colours, settings, hiding, driver open. The view's
  // controls exist already, in their initial state.
  TForm1(View& view, const FormEnvironment& env);
  ~TForm1() override;  // closes the driver if FormDestroy has not
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Events, called by the toolkit on the window's thread. None lets an exception out:
  // a conversion error is shown in the framework's error box, as the framework would.
  void FormCreate();  // after the constructor, before the window is shown
  void btnRefreshClick();
  void comboPCIeDeviceListSelect();  // the operator picked an item
  void ExitBtnClick();
  void UpdateBtnClick();
  void FlashActionClicked(Control sender);  // one of the six radio buttons
  void LoadBtnClick();
  void BackupBtnClick();
  // The text of the "Header Bin File" box changed: typed or pasted by the operator,
  // or set by the window itself (toolkits report both alike).
  void FwFilenameEditChange();
  void BtnReadPciClick();
  void ListBoxPciClick();
  void BtnReadMemClick();
  // A click on one of the push buttons, to its handler above; other controls are
  // ignored. The toolkits' views report their buttons' clicks here.
  void ButtonClicked(Control button);
  void WMTimer(unsigned id);
  void WMDeviceChange();  // any WM_DEVICECHANGE, whatever its event type
  // The operator asks to close the window (system menu, Alt+F4, Close()). False while
  // a flash action or another handler that talks to the hardware runs: the window then
  // closes once it has returned.
  bool FormCloseQuery();
  void FormDestroy();  // the window is being destroyed; closes the driver once

  // Listing: scans and shows the remembered controller. Lets a conversion error of
  // a filter text out (the handlers above show it).
  void RefreshDeviceList();
  void ClearDiagnostics();
  void ReadINI(const std::string& path);

  // Surface.
  void SetStatus(const std::string& text) override;
  std::string Status() override;
  void SetGaugeRange(int minimum, int maximum) override;
  void SetGauge(int position) override;
  void ShowMessage(const std::string& text) override;
  void ShowMessageDialog(const std::string& text) override;
  void ProcessMessages() override;
  void SetField(Field field, const std::string& text) override;
  void SetRunEnabled(bool enabled) override;
  void ClearControllers() override;
  void AddController(const std::string& label) override;
  void SelectController(int index) override;
  FilterTexts Filters() override;
  void Print(const std::string& text) override;

  bool FDriverOpen = false;
  uint32_t FDriverError = 0;
  // The driver's warning, shown in the status box after the first listing.
  std::string FDriverWarning;
  int32_t FBusy = 0;
  // Decimal PCI locations, one per ListBoxPci item; exists only when the driver opened.
  std::unique_ptr<std::vector<std::string>> FPciLocations;

 private:
  class BusyScope;
  class HardwareScope;

  void Handle(const std::function<void()>& body);
  // Neither a flash action nor any other hardware handler is running.
  bool Idle() const { return FBusy == 0 && hardwareDepth_ == 0; }
  bool IsListedController(int index) const;
  // The listed controller whose label the combo box's text is, exactly; -1 for none.
  int NamedController();
  // Runs the checked action on the controller at `location` (listed at `index`);
  // returns the notices to show once the window is idle again.
  std::vector<std::string> RunSelectedAction(uint16_t location, int index);
  void ShowRunEnd(const session::FlashRunResult& result, uint16_t location);
  // LoadHeaderFile on the box's file, keeping what passed in checkedImage_ (and
  // dropping what an earlier check kept). The result of the check.
  bool CheckImageFile(bool clearStatus);
  void ListDiagnosticsPci();
  bool ConfirmBackupSize();
  std::string DialogDir() const;
  // Fills the flash boxes for listed controller `index` and makes it the one Run acts
  // on; a function whose flash must not be driven is not read (the status box says
  // why), and a controller another program holds is not read either.
  void ShowHeaderFor(int index);
  // The status box's text, with `detail` as its tooltip (the whole of a text that may
  // not fit the box).
  void ShowStatus(const std::string& text, const std::string& detail);
  void SignalArrived(int signal_number);

  View& view_;
  FormEnvironment env_;
  HwAccess hw_;
  // The header image file that passed the Load File checks last: the box's text at
  // the time and the bytes that were checked. An edit of the box drops it.
  struct CheckedImage {
    std::string path;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  std::optional<CheckedImage> checkedImage_;
  std::string headerDialogDir_;
  std::string backupDialogDir_;
  bool closeRequested_ = false;
  bool destroyed_ = false;
  // Depth of the handlers that are talking to the hardware; a handler raised from the
  // message pump of another one finds it above 0.
  int hardwareDepth_ = 0;
  // Enabled states saved while FBusy is set, restored afterwards.
  std::vector<std::pair<Control, bool>> savedEnabled_;
  // The controller whose flash the boxes show, by its location: what Run acts on.
  // Empty when the boxes show none.
  std::optional<uint16_t> chosen_;
  // Set while a flash action runs (see FlashActionSetup::running).
  bool flashActionRunning_ = false;
};

}  // namespace ktx
