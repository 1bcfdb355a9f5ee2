// The main window in raw Win32 controls: builds the form from its layout table and
// realises the View that TForm1 drives. Events of the controls, the window timers and
// the device-change broadcasts go to the TForm1 set with set_form.
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/Main/main_form.h"
#include "ui/Main/view.h"
#include "ui/win32/gauge.h"
#include "ui/win32/layout.h"
#include "ui/win32/string_grid.h"

namespace ktx::win32 {

class Win32View : public View {
 public:
  // `appTitle` captions the framework's boxes (the program's name).
  Win32View(HINSTANCE instance, std::wstring appTitle);
  ~Win32View() override;
  Win32View(const Win32View&) = delete;
  Win32View& operator=(const Win32View&) = delete;

  // Registers the window classes and creates the window, hidden, with every control
  // in its initial state. False when the system refused; nothing is left behind.
  bool Create();
  // Shows the window and gives the focus to the first control in tab order.
  void Show(int showCommand);
  HWND hwnd() const { return form_hwnd_; }

  // The window the events go to; null drops them (before TForm1 exists).
  void set_form(TForm1* form) { form_ = form; }

  // One message of the message loop: the dialog keys (Tab, arrows) first.
  void Dispatch(MSG& msg);

  // The native windows of a control and of a labelled edit box's label (null where
  // there is none), a control's hint, the gauge and the grid.
  HWND ControlWindow(Control control) { return At(control).hwnd; }
  HWND LabelWindow(Control control) { return At(control).label; }
  std::string Hint(Control control) { return At(control).hint; }
  const Gauge& gauge() const { return gauge_; }
  const StringGrid& grid() const { return grid_; }
  // Asked when Windows wants to end the session (WM_QUERYENDSESSION): false keeps it
  // going (a flash write is under way). Unset: the session may end.
  void set_end_session_query(std::function<bool()> query) { endSessionQuery_ = std::move(query); }
  // Called when the session ends after all (WM_ENDSESSION): Windows ends the process
  // once the message is answered, without destroying the window, so what the window's
  // end would do (the driver's close) is done here.
  void set_end_session(std::function<void()> end) { endSession_ = std::move(end); }

  // View.
  std::string Text(Control control) override;
  void SetText(Control control, const std::string& text) override;
  void SetHint(Control control, const std::string& text) override;
  bool Enabled(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void SetVisible(Control control, bool visible) override;
  std::optional<Control> FocusedControl() override;
  void FocusControl(Control control) override;
  bool Checked(Control control) override;
  void ClearItems(Control control) override;
  void AddItem(Control control, const std::string& text) override;
  int ItemCount(Control control) override;
  int ItemIndex(Control control) override;
  void SetItemIndex(Control control, int index) override;
  void SetCell(Control control, int column, int row, const std::string& text) override;
  void SetGaugeColours(uint32_t background, uint32_t bar) override;
  void SetGaugeRange(int minimum, int maximum) override;
  void SetGaugePosition(int position) override;
  void SetCaption(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  void ShowMessageDialog(const std::string& text) override;
  void ShowErrorBox(const std::string& text) override;
  void ShowSystemBox(const std::string& text, const std::string& caption) override;
  bool RunFileDialog(Control dialog, const FileDialogRequest& request, std::string* path) override;
  void StartTimer(unsigned id, unsigned period_ms) override;
  void StopTimer(unsigned id) override;
  void ProcessMessages() override;
  void Close() override;

 private:
  struct Item {
    HWND hwnd = nullptr;
    HWND label = nullptr;  // the label of a labelled edit box
    const ControlLayout* layout = nullptr;
    bool hasTip = false;  // a tool of tooltip_
    std::string hint;
  };

  static LRESULT CALLBACK FormProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK GroupBoxProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                       UINT_PTR subclass, DWORD_PTR data);
  static LRESULT CALLBACK MemoProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   UINT_PTR subclass, DWORD_PTR data);
  LRESULT HandleFormMessage(UINT message, WPARAM wparam, LPARAM lparam);

  bool CreateControls();
  // `startsGroup`: the control begins a tab group (false for a radio button after
  // the first of its group box).
  // `tabStop`: Tab stops at it (false for what the operator can't see or only reads).
  bool CreateControl(const ControlLayout& layout, HWND parent, bool startsGroup, bool tabStop);
  bool CreateLabel(Item& item, HWND parent);
  // A control drawn over an earlier one in tab order that it overlaps keeps its whole
  // rectangle: the earlier one is cut back (the overlap takes clicks as well).
  void CutOverlaps(Control parent);
  void OnCommand(int id, int code);
  // Enter on a push button (its WM_KEYDOWN's `keyData`): presses it; false when the
  // focus is elsewhere.
  bool PressFocusedButton(LPARAM keyData);
  // Colours of an edit box or label that asks its parent; null for the default.
  HBRUSH ControlColours(HDC dc, HWND control);

  Item& At(Control control) { return items_[static_cast<size_t>(control)]; }
  std::wstring WindowText(HWND hwnd);
  int MessageBoxFor(const std::string& text, const wchar_t* caption, UINT type, HWND owner);

  HINSTANCE instance_;
  std::wstring appTitle_;
  HWND form_hwnd_ = nullptr;
  HFONT font_ = nullptr;
  HBRUSH windowBrush_ = nullptr;
  HBRUSH faceBrush_ = nullptr;
  HWND tooltip_ = nullptr;     // the controls' hints; made with the first one
  HWND savedFocus_ = nullptr;  // focus to give back when the window is activated again
  TForm1* form_ = nullptr;
  std::function<bool()> endSessionQuery_;
  std::function<void()> endSession_;
  // The radio button checked last: clicking it again is no change, so no event.
  Control checkedRadio_ = Control::RadUpdateFlash;
  std::array<Item, kControlCount> items_;
  Gauge gauge_;
  StringGrid grid_;
};

}  // namespace ktx::win32
