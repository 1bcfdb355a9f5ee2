// The main window as its behaviour sees it: controls by name, the framework's boxes
// and dialogs, timers and the message pump. TForm1 (main_form.h) holds all of the
// window's behaviour and talks to the toolkit only through this interface; the Win32
// window realises it, and the tests use a fake that records what it was asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ktx {

// Every control and component of the window, named as in the form. The toolkit knows
// each one's kind, place, caption, tab order and initial state; this interface only
// reads and changes their state.
enum class Control {
  // Main window.
  diskLabel,
  comboPCIeDeviceList,  // drop-down combo box: items, selection, edit text
  Label2,
  cbVID,         // check box
  txtVID,        // edit box
  cbClassCode,   // check box
  txtClassCode,  // edit box
  btnRefresh,
  FwFilenameEdit,  // labelled edit box (its label follows it in visibility and greying)
  LoadBtn,
  BinHeaderVerLableEdit,
  lbltxtBinHasOptionROM,
  HeaderVerLableEdit,
  lbltxtFlashHasOptionROM,
  StatusEdit,
  GroupBox1,
  RadUpdateFlash,  // radio buttons, Tag 0 to 5 in this order
  RadCompareFlash,
  RadEraseFlash,
  RadBackupSpecifiedSize,
  RadBackupHeader,
  RadBackupOptionROM,
  txtBackupSize,
  Label1,
  UpdateBtn,  // the Run button
  ExitBtn,
  BackupFileEdit,
  BackupBtn,
  CGauge1,
  // Diagnostics panel.
  GridHex,  // string grid, 17 x 17, row 0 and column 0 are headers
  GroupBox2,
  EditAddrMem,
  BtnReadMem,
  MemoPci,  // multi-line text box: its lines are its items
  GroupBox4,
  BtnReadPci,
  ListBoxPci,  // list box: items and selection
  // File-open dialogs.
  HeaderBinDialog,
  BrowseBackupDialog,
};

constexpr int kControlCount = static_cast<int>(Control::BrowseBackupDialog) + 1;

// The name as the form gives it ("StatusEdit"), for logs and lookups.
const char* ControlName(Control control);

// One run of a file-open dialog.
struct FileDialogRequest {
  std::string filter;      // "BIN File|*.bin|All File|*.*": description|pattern pairs
  std::string defaultExt;  // "bin", added to a typed name without extension
  std::string initialDir;  // folder shown first
  bool mustExist = true;   // false: a name that does not exist yet is accepted
};

// Colours are 0x00BBGGRR.
class View {
 public:
  virtual ~View() = default;

  // Text of an edit box, label, combo box's edit field or button caption.
  virtual std::string Text(Control control) = 0;
  virtual void SetText(Control control, const std::string& text) = 0;

  // The tooltip the control shows under the mouse pointer; empty: none.
  virtual void SetHint(Control control, const std::string& text) = 0;

  virtual bool Enabled(Control control) = 0;
  virtual void SetEnabled(Control control, bool enabled) = 0;
  virtual void SetVisible(Control control, bool visible) = 0;

  // Keyboard focus. The control that has it (a part of a control, such as the combo
  // box's edit field, counts as the control); none when no control of the window has
  // it, for instance after the focused control was disabled.
  virtual std::optional<Control> FocusedControl() = 0;
  // Gives `control` the focus; one that cannot take it (disabled or hidden) passes it
  // on to the next control in tab order that can.
  virtual void FocusControl(Control control) = 0;

  // Check boxes and radio buttons. The toolkit checks a radio button (and unchecks
  // its group) before it reports the click.
  virtual bool Checked(Control control) = 0;

  // Items of comboPCIeDeviceList, ListBoxPci and the lines of MemoPci. Selection is
  // the item index, -1 for none. Changing items or selection from here never raises
  // the control's own event (comboPCIeDeviceListSelect, ListBoxPciClick).
  virtual void ClearItems(Control control) = 0;
  virtual void AddItem(Control control, const std::string& text) = 0;
  virtual int ItemCount(Control control) = 0;
  virtual int ItemIndex(Control control) = 0;
  virtual void SetItemIndex(Control control, int index) = 0;

  // GridHex: column and row 0 to 16.
  virtual void SetCell(Control control, int column, int row, const std::string& text) = 0;

  // CGauge1.
  virtual void SetGaugeColours(uint32_t background, uint32_t bar) = 0;
  virtual void SetGaugeRange(int minimum, int maximum) = 0;
  virtual void SetGaugePosition(int position) = 0;

  // The window's title bar.
  virtual void SetCaption(const std::string& text) = 0;

  // Modal boxes; each returns once the operator has closed it.
  // The framework's simple message box: the application's title as caption, one OK.
  virtual void ShowMessage(const std::string& text) = 0;
  // The plain message dialog of the action runner's notices.
  virtual void ShowMessageDialog(const std::string& text) = 0;
  // The framework's error box for an error that left a handler
  // ("'abc' is not a valid integer value").
  virtual void ShowErrorBox(const std::string& text) = 0;
  // The system's own box: no icon, one OK button, no owner window.
  virtual void ShowSystemBox(const std::string& text, const std::string& caption) = 0;

  // Runs HeaderBinDialog or BrowseBackupDialog. True with *path set to the chosen
  // file; false when the operator cancelled.
  virtual bool RunFileDialog(Control dialog, const FileDialogRequest& request,
                             std::string* path) = 0;

  // Window timers: (re)start `id` to fire every `period_ms` until stopped; each firing
  // reaches TForm1::WMTimer(id). Stopping a timer that does not run is harmless.
  virtual void StartTimer(unsigned id, unsigned period_ms) = 0;
  virtual void StopTimer(unsigned id) = 0;

  // Handles the window messages that are waiting (repaint, clicks, timers, device
  // changes), then returns.
  virtual void ProcessMessages() = 0;

  // Closes the window once the running handler has returned to the message loop:
  // the close goes through TForm1::FormCloseQuery and ends with TForm1::FormDestroy
  // and the end of the program.
  virtual void Close() = 0;
};

}  // namespace ktx
