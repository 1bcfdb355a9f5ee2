/*
 * Builds the form's main window and native controls from kLayout and answers the form's view calls
 * by acting on their window handles, with one Item per Control holding its handle, its label, its
 * layout and its tooltip state. Create registers the window classes, makes the font and the
 * window, then the controls; FormProc links the window to the view and passes its messages to
 * HandleFormMessage, which turns commands, timers, device changes, closing and session end into
 * TForm1 calls while form_ is set. Dispatch sends each loop message through Enter handling and the
 * dialog keys before normal dispatch. The form must be set before its calls start and is cleared
 * before the window goes.
 */
#include "ui/win32/win32_view.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <vector>

#include "ui/Main/form_texts.h"
#include "ui/win32/resource.h"
#include "ui/win32/wide_text.h"

namespace ktx::win32 {
namespace {

// Fixed single border, system menu and minimise only.
constexpr DWORD kFormStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
// Lets the dialog keys walk into controls that sit inside group boxes.
constexpr DWORD kFormExStyle = WS_EX_CONTROLPARENT;
// The subclass ids pair each callback with its RemoveWindowSubclass call.
constexpr UINT_PTR kGroupBoxSubclass = 1;
constexpr UINT_PTR kMemoSubclass = 2;
// Edit boxes, labelled or not, are the controls ControlColours colours.
bool IsEditKind(ControlKind kind) {
  return kind == ControlKind::kEdit || kind == ControlKind::kLabelledEdit;
}

RECT LayoutRect(const ControlLayout& layout) {
  return RECT{layout.left, layout.top, layout.left + layout.width, layout.top + layout.height};
}

// A multi-line edit box wants CR LF between its lines.
std::wstring WithCrLf(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gets a CR: "a\nb\r\nc" becomes "a\r\nb\r\nc", the existing CR LF kept as it
    // is.
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}

}  // namespace

Win32View::Win32View(HINSTANCE instance, std::wstring appTitle)
    : instance_(instance), appTitle_(std::move(appTitle)), grid_(kGridSize, kGridSize) {
  // Only pointers to the layout entries are kept, so kLayout must outlive the view.
  for (const ControlLayout& layout : kLayout) At(layout.control).layout = &layout;
}

Win32View::~Win32View() {
  if (form_hwnd_ != nullptr) {
    // With form_ cleared, WM_DESTROY calls no FormDestroy and posts no quit message.
    form_ = nullptr;  // the window's last messages find no TForm1
    DestroyWindow(form_hwnd_);
  }
  // The font is deleted only after the window and its controls, which use it until destroyed.
  if (font_ != nullptr) DeleteObject(font_);
}

bool Win32View::Create() {
  // The bar classes include the tooltip class SetHint creates.
  INITCOMMONCONTROLSEX common = {sizeof common, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&common);

  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = FormProc;
  wc.hInstance = instance_;
  wc.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(kAppIconId));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kFormClass;
  if (RegisterClassExW(&wc) == 0 || !Gauge::Register(instance_) || !StringGrid::Register(instance_))
    return false;

  font_ = CreateFontW(kFontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                      DEFAULT_PITCH | FF_DONTCARE, kFontFace);
  // System colour brushes are shared by the system and are not deleted.
  windowBrush_ = GetSysColorBrush(COLOR_WINDOW);
  faceBrush_ = GetSysColorBrush(COLOR_BTNFACE);

  RECT frame = {0, 0, kClientWidth, kClientHeight};
  // Grows the client size to the window size, caption and border included, so the client area
  // comes out as kClientWidth by kClientHeight.
  AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // Centred on the desktop.
  const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  // form_hwnd_ is set by FormProc at WM_NCCREATE and cleared at WM_NCDESTROY, so it is null after
  // any failed creation.
  CreateWindowExW(kFormExStyle, kFormClass, Widen(kFormCaption).c_str(), kFormStyle, left, top,
                  width, height, nullptr, nullptr, instance_, this);
  if (form_hwnd_ == nullptr) return false;
  if (!CreateControls()) {
    // form_ is still null here, so WM_DESTROY posts no quit message.
    DestroyWindow(form_hwnd_);
    return false;
  }
  return true;
}

bool Win32View::CreateControls() {
  RECT client;
  // The client size decides which controls can be tab stops.
  GetClientRect(form_hwnd_, &client);
  // The window's own controls first, then those of each group box once it exists.
  for (Control parent : ParentsInCreationOrder()) {
    // Parents come in creation order, so a group box's handle exists before its children are made.
    HWND parentHwnd = parent == kInWindow ? form_hwnd_ : At(parent).hwnd;
    // Tab order is the order of the windows: the controls that take focus by their
    // tab order, then the rest (labels, the gauge) in the form's order, and the labels
    // of the labelled edit boxes last.
    const std::vector<const ControlLayout*> order = ChildrenInTabOrder(parent);
    // In each parent, only the first radio button starts a group; every other control starts its
    // own.
    bool firstRadio = true;
    for (const ControlLayout* layout : order) {
      const bool radio = layout->kind == ControlKind::kRadioButton;
      // What the client area does not show (the diagnostics panel, unless the test
      // aid shows it) or what only shows a value is no tab stop.
      const bool tabStop =
          TakesFocus(*layout) && WithinClientArea(*layout, client.right, client.bottom);
      // Any failed control ends the whole build; Create then destroys the window.
      if (!CreateControl(*layout, parentHwnd, !radio || firstRadio, tabStop)) return false;
      if (radio) firstRadio = false;
    }
    // The labels are made after every control of the parent, so they come last in window and tab
    // order.
    for (const ControlLayout* layout : order)
      if (layout->kind == ControlKind::kLabelledEdit &&
          !CreateLabel(At(layout->control), parentHwnd))
        return false;
    CutOverlaps(parent);
  }
  return true;
}

bool Win32View::CreateControl(const ControlLayout& layout, HWND parent, bool startsGroup,
                              bool tabStop) {
  Item& item = At(layout.control);
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
  if (!(layout.state & kInvisible)) style |= WS_VISIBLE;
  if (layout.state & kDisabled) style |= WS_DISABLED;
  if (TakesFocus(layout)) {
    // A radio button group runs from its first button to the next control.
    if (startsGroup) style |= WS_GROUP;
    // Only a control that starts a group gets a tab stop; the later radio buttons of a group are
    // reached with the arrow keys.
    if (startsGroup && tabStop) style |= WS_TABSTOP;
  }
  DWORD exStyle = 0;
  const wchar_t* windowClass = nullptr;
  const std::wstring text = Widen(InitialText(layout));
  int height = layout.height;
  switch (layout.kind) {
    case ControlKind::kLabel:
      windowClass = L"STATIC";
      style |= SS_LEFTNOWORDWRAP;
      break;
    case ControlKind::kButton:
      windowClass = L"BUTTON";
      style |= BS_PUSHBUTTON;
      break;
    case ControlKind::kCheckBox:
      windowClass = L"BUTTON";
      style |= BS_AUTOCHECKBOX;
      break;
    case ControlKind::kRadioButton:
      windowClass = L"BUTTON";
      style |= BS_AUTORADIOBUTTON;
      break;
    case ControlKind::kLabelledEdit:  // the caption is the label's
    case ControlKind::kEdit:
      windowClass = L"EDIT";
      exStyle |= WS_EX_CLIENTEDGE;
      style |= ES_AUTOHSCROLL;
      if (layout.state & kReadOnly) style |= ES_READONLY;
      break;
    case ControlKind::kComboBox:
      windowClass = L"COMBOBOX";
      style |= CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL;
      // The height a combo box is created with includes its dropped-down list.
      height += kComboDropDownItems * kListItemHeight + 2;
      break;
    case ControlKind::kGroupBox:
      windowClass = L"BUTTON";
      style |= BS_GROUPBOX | WS_CLIPCHILDREN;
      exStyle |= WS_EX_CONTROLPARENT;  // Tab walks into the group
      break;
    case ControlKind::kListBox:
      windowClass = L"LISTBOX";
      exStyle |= WS_EX_CLIENTEDGE;
      style |= LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL;
      break;
    case ControlKind::kMemo:
      windowClass = L"EDIT";
      exStyle |= WS_EX_CLIENTEDGE;
      style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
      break;
    case ControlKind::kStringGrid:
      // The grid and the gauge have their own classes and create their windows here; windowClass
      // stays null, so the generic creation below is skipped.
      item.hwnd = grid_.Create(parent, kFirstControlId + static_cast<int>(layout.control),
                               style | WS_VSCROLL, WS_EX_CLIENTEDGE, LayoutRect(layout), instance_);
      break;
    case ControlKind::kGauge:
      item.hwnd = gauge_.Create(parent, kFirstControlId + static_cast<int>(layout.control), style,
                                LayoutRect(layout), instance_);
      break;
  }
  if (windowClass != nullptr) {
    item.hwnd = CreateWindowExW(exStyle, windowClass, text.c_str(), style, layout.left, layout.top,
                                layout.width, height, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(
                                    kFirstControlId + static_cast<int>(layout.control))),
                                instance_, nullptr);
  }
  // Covers both creation paths.
  if (item.hwnd == nullptr) return false;
  // No redraw is asked for, as nothing is shown until Show.
  SendMessageW(item.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  if (layout.state & kChecked) SendMessageW(item.hwnd, BM_SETCHECK, BST_CHECKED, 0);
  if (layout.kind == ControlKind::kListBox)
    SendMessageW(item.hwnd, LB_SETITEMHEIGHT, 0, kListItemHeight);
  if (layout.kind == ControlKind::kComboBox) {
    // The closed box is as high as its edit field, which follows the font: the field
    // is resized until the box has the form's height. The frame around the field
    // differs between systems, and what CB_GETITEMHEIGHT reports need not be what
    // CB_SETITEMHEIGHT takes, so the box is measured after each change.
    LRESULT field = SendMessageW(item.hwnd, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
    // At most four corrections, each measured after: a field of 13 in a box measured 19 against a
    // layout height of 21 is missing 2, so the field becomes 15 and the box is measured again. A
    // field that would become zero or negative stops the loop.
    for (int attempt = 0; attempt < 4 && field > 0; ++attempt) {
      RECT shown;
      GetWindowRect(item.hwnd, &shown);
      const int missing = layout.height - static_cast<int>(shown.bottom - shown.top);
      if (missing == 0 || field + missing <= 0) break;
      field += missing;
      SendMessageW(item.hwnd, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), field);
    }
  }
  if (layout.kind == ControlKind::kGroupBox)
    SetWindowSubclass(item.hwnd, GroupBoxProc, kGroupBoxSubclass,
                      reinterpret_cast<DWORD_PTR>(this));
  if (layout.kind == ControlKind::kMemo) SetWindowSubclass(item.hwnd, MemoProc, kMemoSubclass, 0);
  return true;
}

bool Win32View::CreateLabel(Item& item, HWND parent) {
  const ControlLayout& layout = *item.layout;
  const std::wstring text = Widen(layout.caption);
  // The label is as wide as its text and ends kLabelSpacing left of the box,
  // centred on the box's height.
  SIZE size = {0, kLabelHeight};
  // Measured with the form window's DC and the control font; if the measurement fails, size.cx
  // stays 0.
  HDC dc = GetDC(form_hwnd_);
  HGDIOBJ old = SelectObject(dc, font_);
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(form_hwnd_, dc);
  const int width = size.cx;
  // A box at left 100 with a spacing of 4 and a text 40 wide puts the label at 56, ending at 96.
  const int left = layout.left - kLabelSpacing - width;
  // Integer centring: a box 21 high and a label 13 high give an offset of (21 - 13) / 2 = 4.
  const int top = layout.top + (layout.height - kLabelHeight) / 2;
  // Right-aligned text keeps the label's text against the box.
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS | SS_RIGHT;
  if (!(layout.state & kInvisible)) style |= WS_VISIBLE;
  if (layout.state & kDisabled) style |= WS_DISABLED;
  item.label = CreateWindowExW(0, L"STATIC", text.c_str(), style, left, top, width, kLabelHeight,
                               parent, nullptr, instance_, nullptr);
  if (item.label == nullptr) return false;
  SendMessageW(item.label, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return true;
}

// Among the focusable children of one parent, each later control in tab order cuts a hole in the
// window region of any earlier one it overlaps, so the later control shows in the shared area.
void Win32View::CutOverlaps(Control parent) {
  for (const ControlLayout& lower : kLayout) {
    if (lower.parent != parent || lower.tabOrder == kNoTabOrder) continue;
    const RECT lowerRect = LayoutRect(lower);
    HRGN region = CreateRectRgn(0, 0, lower.width, lower.height);
    bool cut = false;
    for (const ControlLayout& upper : kLayout) {
      if (upper.parent != parent || upper.tabOrder == kNoTabOrder ||
          upper.tabOrder <= lower.tabOrder)
        continue;
      RECT overlap;
      const RECT upperRect = LayoutRect(upper);
      if (!IntersectRect(&overlap, &lowerRect, &upperRect)) continue;
      // A window region is in the window's own coordinates: a control at (10, 10) overlapped from
      // (40, 15) to (60, 30) gets a hole from (30, 5) to (50, 20).
      OffsetRect(&overlap, -lower.left, -lower.top);
      HRGN hole = CreateRectRgnIndirect(&overlap);
      CombineRgn(region, region, hole, RGN_DIFF);
      DeleteObject(hole);
      cut = true;
    }
    if (cut) {
      // Once set, the region belongs to the system and must not be deleted; an uncut region is
      // deleted instead.
      SetWindowRgn(At(lower.control).hwnd, region, FALSE);  // the window owns it now
    } else {
      DeleteObject(region);
    }
  }
}

void Win32View::Show(int showCommand) {
  ShowWindow(form_hwnd_, showCommand);
  UpdateWindow(form_hwnd_);
  // With no start window, GetNextDlgTabItem returns the first tab stop.
  if (HWND first = GetNextDlgTabItem(form_hwnd_, nullptr, FALSE)) SetFocus(first);
}

void Win32View::Dispatch(MSG& msg) {
  // Enter is handled before IsDialogMessageW, which would otherwise turn it into IDOK.
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && PressFocusedButton(msg.lParam))
    return;
  // IsDialogMessageW handles Tab, the arrow keys and mnemonics for the whole window.
  if (form_hwnd_ != nullptr && IsDialogMessageW(form_hwnd_, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

bool Win32View::PressFocusedButton(LPARAM keyData) {
  // A plain window's dialog keys send IDOK for Enter; the focused push button is
  // pressed instead, as in a dialog. A held key presses it once.
  HWND focus = GetFocus();
  if (focus == nullptr || form_hwnd_ == nullptr) return false;
  for (const Item& item : items_) {
    if (item.hwnd != focus || item.layout->kind != ControlKind::kButton) continue;
    // Bit 30 is set on auto-repeated key messages, which are still swallowed so a held Enter does
    // nothing more.
    constexpr LPARAM kKeyWasDown = LPARAM{1} << 30;
    // A disabled focused button swallows Enter without a click.
    if ((keyData & kKeyWasDown) == 0 && IsWindowEnabled(focus)) SendMessageW(focus, BM_CLICK, 0, 0);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Messages

LRESULT CALLBACK Win32View::FormProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    // Same link as the grid's: messages before WM_NCCREATE go to DefWindowProcW.
    auto* view = static_cast<Win32View*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    view->form_hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
  }
  auto* view = reinterpret_cast<Win32View*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (view == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // After this, every view method that checks form_hwnd_ does nothing.
    view->form_hwnd_ = nullptr;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  return view->HandleFormMessage(message, wparam, lparam);
}

LRESULT CALLBACK Win32View::GroupBoxProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                         UINT_PTR, DWORD_PTR data) {
  auto* view = reinterpret_cast<Win32View*>(data);
  switch (message) {
    // What the controls in the group tell their parent is the window's business.
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX:
      // Children of a group box send their notifications to the group box; forwarding them lets
      // HandleFormMessage handle and colour them like the window's own controls. Once the window
      // is gone they get 0.
      return view->form_hwnd_ != nullptr ? SendMessageW(view->form_hwnd_, message, wparam, lparam)
                                         : 0;
    case WM_ERASEBKGND: {
      // A group box paints only its frame; as a container it fills its inside.
      RECT client;
      GetClientRect(hwnd, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, view->faceBrush_);
      return 1;
    }
    case WM_NCDESTROY:
      // The subclass is removed on the group box's last message.
      RemoveWindowSubclass(hwnd, GroupBoxProc, kGroupBoxSubclass);
      break;
  }
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Win32View::MemoProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                     UINT_PTR, DWORD_PTR) {
  if (message == WM_GETDLGCODE) {
    // The multi-line box takes Enter but not Tab: Tab moves on to the next control.
    LRESULT code = DefSubclassProc(hwnd, message, wparam, lparam);
    const auto* msg = reinterpret_cast<const MSG*>(lparam);
    if (msg != nullptr && msg->message == WM_KEYDOWN && msg->wParam == VK_TAB)
      code &= ~static_cast<LRESULT>(DLGC_WANTTAB | DLGC_WANTMESSAGE);
    return code;
  }
  if (message == WM_NCDESTROY) RemoveWindowSubclass(hwnd, MemoProc, kMemoSubclass);
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

LRESULT Win32View::HandleFormMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      // A zero lparam is a menu or accelerator command; only control notifications go on.
      if (lparam != 0) OnCommand(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_TIMER:
      if (form_ != nullptr) form_->WMTimer(static_cast<unsigned>(wparam));
      return 0;
    case WM_DEVICECHANGE:
      if (form_ != nullptr) form_->WMDeviceChange();
      return TRUE;
    case WM_CLOSE:
      // FormCloseQuery returning false keeps the window open.
      if (form_ == nullptr || form_->FormCloseQuery()) DestroyWindow(form_hwnd_);
      return 0;
    case WM_QUERYENDSESSION:
      // The reason set with ShutdownBlockReasonCreate is what Windows shows meanwhile.
      return endSessionQuery_ && !endSessionQuery_() ? FALSE : TRUE;
    case WM_ENDSESSION:
      // A FALSE wparam means the session end was cancelled.
      if (wparam != FALSE && endSession_) endSession_();
      return 0;
    case WM_DESTROY:
      // Without a TForm1 the window is being torn down after a failed start, and
      // there is no message loop to end.
      if (form_ != nullptr) {
        form_->FormDestroy();
        // Ends the GetMessageW loop that drives the window.
        PostQuitMessage(0);
      }
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        // The focus is saved when the window loses activation and given back on reactivation if
        // that window still exists and belongs to the form; returning 0 keeps DefWindowProcW from
        // moving focus to the form itself.
        savedFocus_ = GetFocus();
      } else if (savedFocus_ != nullptr && IsWindow(savedFocus_) &&
                 IsChild(form_hwnd_, savedFocus_)) {
        SetFocus(savedFocus_);
        return 0;
      }
      break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      // A null brush leaves the colours to DefWindowProcW.
      if (HBRUSH brush =
              ControlColours(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam)))
        return reinterpret_cast<LRESULT>(brush);
      break;
  }
  return DefWindowProcW(form_hwnd_, message, wparam, lparam);
}

// Read-only edit boxes send WM_CTLCOLORSTATIC, so both messages lead here; kButtonFace picks the
// button face colour instead of the window colour.
HBRUSH Win32View::ControlColours(HDC dc, HWND control) {
  for (const Item& item : items_) {
    if (item.hwnd != control || item.layout == nullptr || !IsEditKind(item.layout->kind)) continue;
    const bool face = (item.layout->state & kButtonFace) != 0;
    SetBkColor(dc, GetSysColor(face ? COLOR_BTNFACE : COLOR_WINDOW));
    // A disabled box gets grey text.
    SetTextColor(dc, GetSysColor(IsWindowEnabled(control) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    return face ? faceBrush_ : windowBrush_;
  }
  return nullptr;
}

void Win32View::OnCommand(int id, int code) {
  // Ids outside the control range, and any command while no form is set, are ignored.
  const int index = id - kFirstControlId;
  if (form_ == nullptr || index < 0 || index >= kControlCount) return;
  const Control control = static_cast<Control>(index);
  switch (control) {
    case Control::comboPCIeDeviceList:
      if (code == CBN_SELCHANGE) form_->comboPCIeDeviceListSelect();
      break;
    case Control::ListBoxPci:
      if (code == LBN_SELCHANGE) form_->ListBoxPciClick();
      break;
    case Control::FwFilenameEdit:
      if (code == EN_CHANGE) form_->FwFilenameEditChange();
      break;
    case Control::RadUpdateFlash:
    case Control::RadCompareFlash:
    case Control::RadEraseFlash:
    case Control::RadBackupSpecifiedSize:
    case Control::RadBackupHeader:
    case Control::RadBackupOptionROM:
      // A radio button reports a click only when it becomes checked.
      if (code == BN_CLICKED && control != checkedRadio_ && Checked(control)) {
        checkedRadio_ = control;
        form_->FlashActionClicked(control);
      }
      break;
    default:
      // Push buttons, check boxes and every other control's clicks go to ButtonClicked.
      if (code == BN_CLICKED) form_->ButtonClicked(control);
      break;
  }
}

// ---------------------------------------------------------------------------
// View

std::wstring Win32View::WindowText(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return std::wstring();
  // One extra character for the NUL; the string is cut to what was actually copied.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(hwnd, &text[0], length + 1);
  text.resize(static_cast<size_t>(std::max(copied, 0)));
  return text;
}

std::string Win32View::Text(Control control) {
  const Item& item = At(control);
  // The grid and the gauge show no window text; theirs is empty here.
  if (item.hwnd == nullptr || item.layout->kind == ControlKind::kStringGrid ||
      item.layout->kind == ControlKind::kGauge)
    return std::string();
  return Narrow(WindowText(item.hwnd));
}

void Win32View::SetText(Control control, const std::string& text) {
  const Item& item = At(control);
  if (item.hwnd == nullptr) return;
  std::wstring wide = Widen(text);
  // A memo gets CR LF line ends.
  if (item.layout->kind == ControlKind::kMemo) wide = WithCrLf(wide);
  SetWindowTextW(item.hwnd, wide.c_str());
}

void Win32View::SetHint(Control control, const std::string& text) {
  Item& item = At(control);
  if (item.hwnd == nullptr || form_hwnd_ == nullptr) return;
  item.hint = text;
  // The tooltip is made on the first hint and owned by the form window.
  if (tooltip_ == nullptr) {
    tooltip_ =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, form_hwnd_, nullptr, instance_, nullptr);
    if (tooltip_ == nullptr) return;
    SendMessageW(tooltip_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    // Long texts wrap instead of running off the screen.
    SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, kClientWidth);
  }
  std::wstring wide = Widen(text);
  TOOLINFOW tool = {};
  tool.cbSize = sizeof tool;
  // The tool is the control's handle, and the tooltip subclasses it to see its mouse messages
  // itself.
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = form_hwnd_;
  tool.uId = reinterpret_cast<UINT_PTR>(item.hwnd);
  tool.lpszText = &wide[0];
  if (!item.hasTip) {
    // hasTip stays false if adding fails, so the next call tries to add again.
    item.hasTip = SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool)) != 0;
  } else {
    SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

bool Win32View::Enabled(Control control) {
  const Item& item = At(control);
  return item.hwnd != nullptr && IsWindowEnabled(item.hwnd);
}

void Win32View::SetEnabled(Control control, bool enabled) {
  const Item& item = At(control);
  if (item.hwnd == nullptr) return;
  EnableWindow(item.hwnd, enabled);
  // A labelled edit's label follows its box.
  if (item.label != nullptr) EnableWindow(item.label, enabled);
}

void Win32View::SetVisible(Control control, bool visible) {
  const Item& item = At(control);
  if (item.hwnd == nullptr) return;
  // Showing without activation leaves focus and activation where they are.
  ShowWindow(item.hwnd, visible ? SW_SHOWNA : SW_HIDE);
  if (item.label != nullptr) ShowWindow(item.label, visible ? SW_SHOWNA : SW_HIDE);
}

std::optional<Control> Win32View::FocusedControl() {
  HWND focus = GetFocus();
  if (focus == nullptr || form_hwnd_ == nullptr) return std::nullopt;
  for (int i = 0; i < kControlCount; ++i)
    if (items_[static_cast<size_t>(i)].hwnd == focus) return static_cast<Control>(i);
  // A part of a control (the combo box's edit field); a group box's controls are
  // controls of their own.
  for (int i = 0; i < kControlCount; ++i) {
    const Item& item = items_[static_cast<size_t>(i)];
    // A group box is skipped, so a focused control inside a group maps to itself, not to the
    // group.
    if (item.hwnd != nullptr && item.layout->kind != ControlKind::kGroupBox &&
        IsChild(item.hwnd, focus))
      return static_cast<Control>(i);
  }
  return std::nullopt;
}

void Win32View::FocusControl(Control control) {
  HWND hwnd = At(control).hwnd;
  if (hwnd == nullptr || form_hwnd_ == nullptr) return;
  if (!IsWindowEnabled(hwnd) || !IsWindowVisible(hwnd)) {
    // A disabled or hidden control passes focus to the next tab stop after it.
    hwnd = GetNextDlgTabItem(form_hwnd_, hwnd, FALSE);
    if (hwnd == nullptr) return;
  }
  ::SetFocus(hwnd);
}

bool Win32View::Checked(Control control) {
  const Item& item = At(control);
  return item.hwnd != nullptr &&
         SendMessageW(item.hwnd, BM_GETCHECK, 0, 0) == static_cast<LRESULT>(BST_CHECKED);
}

void Win32View::ClearItems(Control control) {
  const Item& item = At(control);
  if (item.hwnd == nullptr) return;
  // Only the list kinds and the memo have items to clear; other kinds are left as they are.
  switch (item.layout->kind) {
    case ControlKind::kComboBox:
      SendMessageW(item.hwnd, CB_RESETCONTENT, 0, 0);
      break;
    case ControlKind::kListBox:
      SendMessageW(item.hwnd, LB_RESETCONTENT, 0, 0);
      break;
    case ControlKind::kMemo:
      SetWindowTextW(item.hwnd, L"");
      break;
    default:
      break;
  }
}

void Win32View::AddItem(Control control, const std::string& text) {
  const Item& item = At(control);
  if (item.hwnd == nullptr) return;
  const std::wstring wide = Widen(text);
  switch (item.layout->kind) {
    case ControlKind::kComboBox:
      SendMessageW(item.hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
      break;
    case ControlKind::kListBox:
      SendMessageW(item.hwnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
      break;
    case ControlKind::kMemo: {
      // Lines are separated by CR LF; the new one goes after the last.
      const int length = GetWindowTextLengthW(item.hwnd);
      const std::wstring line = (length > 0 ? L"\r\n" : L"") + WithCrLf(wide);
      // The caret goes to the end and the line replaces the empty selection, appending without
      // resetting the text: an empty box gets "a", then "\r\nb".
      SendMessageW(item.hwnd, EM_SETSEL, length, length);
      SendMessageW(item.hwnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
      break;
    }
    default:
      break;
  }
}

int Win32View::ItemCount(Control control) {
  const Item& item = At(control);
  if (item.hwnd == nullptr) return 0;
  switch (item.layout->kind) {
    case ControlKind::kComboBox:
      return static_cast<int>(SendMessageW(item.hwnd, CB_GETCOUNT, 0, 0));
    case ControlKind::kListBox:
      return static_cast<int>(SendMessageW(item.hwnd, LB_GETCOUNT, 0, 0));
    case ControlKind::kMemo: {
      // Counted by line breaks: the box also wraps long lines on screen.
      const std::wstring text = WindowText(item.hwnd);
      if (text.empty()) return 0;
      // Lines are line breaks plus one: "a\r\nb" counts 2, and a trailing break counts an empty
      // last line.
      return 1 + static_cast<int>(std::count(text.begin(), text.end(), L'\n'));
    }
    default:
      return 0;
  }
}

int Win32View::ItemIndex(Control control) {
  const Item& item = At(control);
  if (item.hwnd == nullptr) return -1;
  LRESULT index = -1;
  if (item.layout->kind == ControlKind::kComboBox)
    index = SendMessageW(item.hwnd, CB_GETCURSEL, 0, 0);
  if (item.layout->kind == ControlKind::kListBox)
    index = SendMessageW(item.hwnd, LB_GETCURSEL, 0, 0);
  // CB_ERR and LB_ERR, and no selection, all come back as -1.
  return index < 0 ? -1 : static_cast<int>(index);
}

void Win32View::SetItemIndex(Control control, int index) {
  const Item& item = At(control);
  if (item.hwnd == nullptr) return;
  if (item.layout->kind == ControlKind::kComboBox) SendMessageW(item.hwnd, CB_SETCURSEL, index, 0);
  if (item.layout->kind == ControlKind::kListBox) SendMessageW(item.hwnd, LB_SETCURSEL, index, 0);
}

void Win32View::SetCell(Control control, int column, int row, const std::string& text) {
  // GridHex is the one grid; other controls are ignored.
  if (control == Control::GridHex) grid_.SetCell(column, row, Widen(text));
}

void Win32View::SetGaugeColours(uint32_t background, uint32_t bar) {
  gauge_.SetColours(background, bar);
}
void Win32View::SetGaugeRange(int minimum, int maximum) { gauge_.SetRange(minimum, maximum); }
void Win32View::SetGaugePosition(int position) { gauge_.SetPosition(position); }

void Win32View::SetCaption(const std::string& text) {
  if (form_hwnd_ != nullptr) SetWindowTextW(form_hwnd_, Widen(text).c_str());
}

int Win32View::MessageBoxFor(const std::string& text, const wchar_t* caption, UINT type,
                             HWND owner) {
  return MessageBoxW(owner, Widen(text).c_str(), caption, type);
}

void Win32View::ShowMessage(const std::string& text) {
  MessageBoxFor(text, appTitle_.c_str(), MB_OK, form_hwnd_);
}

void Win32View::ShowMessageDialog(const std::string& text) {
  MessageBoxFor(text, appTitle_.c_str(), MB_OK, form_hwnd_);
}

void Win32View::ShowErrorBox(const std::string& text) {
  MessageBoxFor(text, appTitle_.c_str(), MB_OK | MB_ICONERROR, form_hwnd_);
}

void Win32View::ShowSystemBox(const std::string& text, const std::string& caption) {
  // The system box has no owner window.
  MessageBoxFor(text, Widen(caption).c_str(), MB_OK, nullptr);
}

bool Win32View::RunFileDialog(Control, const FileDialogRequest& request, std::string* path) {
  // "Description|pattern|..." becomes the dialog's list of NUL-ended strings.
  std::wstring filter = Widen(request.filter);
  // "Binary|*.bin" becomes "Binary\0*.bin\0", and the two added NULs end the list.
  std::replace(filter.begin(), filter.end(), L'|', L'\0');
  filter.append(2, L'\0');
  const std::wstring initialDir = Widen(request.initialDir);
  const std::wstring defaultExt = Widen(request.defaultExt);
  // Starts empty, so the dialog offers no file name of its own.
  std::vector<wchar_t> file(32768, L'\0');

  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = form_hwnd_;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = initialDir.empty() ? nullptr : initialDir.c_str();
  ofn.lpstrDefExt = defaultExt.empty() ? nullptr : defaultExt.c_str();
  // OFN_NOCHANGEDIR keeps the process's current folder as it was.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  if (request.mustExist) ofn.Flags |= OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
  if (!GetOpenFileNameW(&ofn)) return false;
  *path = Narrow(file.data());
  return true;
}

void Win32View::StartTimer(unsigned id, unsigned period_ms) {
  // Each tick arrives at the form window as WM_TIMER and goes to WMTimer with this id.
  if (form_hwnd_ != nullptr) SetTimer(form_hwnd_, id, period_ms, nullptr);
}

void Win32View::StopTimer(unsigned id) {
  if (form_hwnd_ != nullptr) KillTimer(form_hwnd_, id);
}

void Win32View::ProcessMessages() {
  MSG msg;
  // Pumps pending messages while a handler is still running, each through Dispatch.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The main loop ends the program once the running handler has returned.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    Dispatch(msg);
  }
}

void Win32View::Close() {
  // Posting defers the close to the message loop, where FormCloseQuery decides it.
  if (form_hwnd_ != nullptr) PostMessageW(form_hwnd_, WM_CLOSE, 0, 0);
}

}  // namespace ktx::win32
