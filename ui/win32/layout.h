// The form of the Win32 window: every control's kind, parent, place, size, caption,
// tab order, initial state and Tag, and the window's own metrics. Positions are in
// pixels, left and top within the client area or within the control's group box.
#pragma once

#include <cstdint>

#include "ui/Main/view.h"

namespace ktx::win32 {

// Client area of the fixed-size window.
constexpr int kClientWidth = 445;
constexpr int kClientHeight = 392;

// "MS Sans Serif" at 8 points on every control.
constexpr wchar_t kFontFace[] = L"MS Sans Serif";
constexpr int kFontHeight = -11;

// A labelled edit box's label ends this many pixels left of the box.
constexpr int kLabelSpacing = 3;
// Height of a one-line label in the form's font.
constexpr int kLabelHeight = 13;

// Visible items of the controller combo box when it drops down.
constexpr int kComboDropDownItems = 8;
constexpr int kListItemHeight = 13;  // ListBoxPci

// GridHex.
constexpr int kGridDefaultColumnWidth = 22;
constexpr int kGridColumn1Width = 23;
constexpr int kGridRowHeight = 16;
constexpr int kGridLineWidth = 1;

// Colours, 0x00BBGGRR.
constexpr uint32_t kGaugeFrameColour = 0x000000;

// Control identifiers: kFirstControlId + the control's index in ktx::Control. They stay
// clear of IDOK and IDCANCEL, which the dialog manager sends for Enter and Escape.
constexpr int kFirstControlId = 1000;

// Window classes of the window and its two painted controls.
constexpr wchar_t kFormClass[] = L"KtxTForm1";
constexpr wchar_t kGaugeClass[] = L"KtxCGauge";
constexpr wchar_t kGridClass[] = L"KtxStringGrid";

enum class Kind {
  kLabel,
  kButton,
  kCheckBox,
  kRadioButton,
  kEdit,
  kLabelledEdit,  // an edit box with its own label on the left
  kComboBox,      // drop-down with an edit field
  kGroupBox,      // holds the controls marked as in it
  kListBox,
  kMemo,
  kStringGrid,
  kGauge,
};

// Initial states.
enum : unsigned {
  kChecked = 1u << 0,
  kDisabled = 1u << 1,
  kInvisible = 1u << 2,
  kReadOnly = 1u << 3,
  kButtonFace = 1u << 4,         // an edit box painted in the button-face colour
  kMakerVendorIdText = 1u << 5,  // initial text: MakerVendorId as four hex digits
};

constexpr int kNoTabOrder = -1;
// Parent of the controls that sit directly on the window's client area (the dialogs
// are components and never hold controls).
constexpr Control kInWindow = Control::BrowseBackupDialog;

struct ControlLayout {
  Control control;
  Kind kind;
  Control parent;       // a group box, or kInWindow
  const char* caption;  // caption, initial text, or the label of a labelled edit box
  int left, top, width, height;
  int tabOrder;  // within the parent; kNoTabOrder for controls that take no focus
  unsigned state;
  int tag;  // the radio buttons' Tag: their flash action
};

// Every control of the window, the operator's controls and the diagnostics panel.
// The panel lies below and right of the client area: it is created, visible and
// enabled, but the operator never sees it.
constexpr ControlLayout kLayout[] = {
    // clang-format off
    {Control::diskLabel, Kind::kLabel, kInWindow, "PCIe Device", 32, 12, 60, 13, kNoTabOrder, 0, 0},
    {Control::comboPCIeDeviceList, Kind::kComboBox, kInWindow, "", 96, 8, 345, 21, 4, 0, 0},
    {Control::Label2, Kind::kLabel, kInWindow, "Filter Device", 32, 42, 59, 13, kNoTabOrder, 0, 0},
    {Control::cbVID, Kind::kCheckBox, kInWindow, "VID", 96, 41, 41, 17, 18, kChecked, 0},
    {Control::txtVID, Kind::kEdit, kInWindow, "", 136, 39, 41, 21, 19, kMakerVendorIdText, 0},
    {Control::cbClassCode, Kind::kCheckBox, kInWindow, "ClassCode", 184, 41, 73, 17, 20, kChecked, 0},
    {Control::txtClassCode, Kind::kEdit, kInWindow, "010601", 256, 39, 65, 21, 21, 0, 0},
    {Control::btnRefresh, Kind::kButton, kInWindow, "Refresh", 368, 37, 70, 25, 17, 0, 0},
    {Control::FwFilenameEdit, Kind::kLabelledEdit, kInWindow, "Header Bin File ", 96, 70, 265, 21, 5, 0, 0},
    {Control::LoadBtn, Kind::kButton, kInWindow, "Load File", 368, 67, 70, 25, 6, 0, 0},
    {Control::BinHeaderVerLableEdit, Kind::kLabelledEdit, kInWindow, "Bin Header Ver. ", 96, 100, 89, 21, 14, kReadOnly | kButtonFace, 0},
    {Control::lbltxtBinHasOptionROM, Kind::kLabelledEdit, kInWindow, "Bin Contains Option ROM ", 328, 100, 33, 21, 15, kReadOnly | kButtonFace, 0},
    {Control::HeaderVerLableEdit, Kind::kLabelledEdit, kInWindow, "Flash Header Ver. ", 96, 132, 89, 21, 7, kReadOnly | kButtonFace, 0},
    {Control::lbltxtFlashHasOptionROM, Kind::kLabelledEdit, kInWindow, "Flash Contains Option ROM ", 328, 132, 33, 21, 16, kReadOnly | kButtonFace, 0},
    {Control::StatusEdit, Kind::kLabelledEdit, kInWindow, "Status ", 96, 164, 265, 21, 8, kReadOnly, 0},
    {Control::GroupBox1, Kind::kGroupBox, kInWindow, "Flash Action", 96, 192, 265, 97, 13, 0, 0},
    {Control::RadUpdateFlash, Kind::kRadioButton, Control::GroupBox1, "Update Bin File to Flash", 8, 16, 145, 17, 0, kChecked, 0},
    {Control::RadCompareFlash, Kind::kRadioButton, Control::GroupBox1, "Compare Bin File and Flash", 8, 35, 177, 17, 1, 0, 1},
    {Control::RadEraseFlash, Kind::kRadioButton, Control::GroupBox1, "Erase Flash", 8, 50, 97, 25, 2, 0, 2},
    {Control::RadBackupSpecifiedSize, Kind::kRadioButton, Control::GroupBox1, "Backup Specified Size from Flash", 8, 73, 201, 17, 3, 0, 3},
    {Control::txtBackupSize, Kind::kEdit, Control::GroupBox1, "", 188, 71, 47, 21, 6, kDisabled, 0},
    {Control::Label1, Kind::kLabel, Control::GroupBox1, "KB", 240, 74, 14, 13, kNoTabOrder, 0, 0},
    {Control::RadBackupHeader, Kind::kRadioButton, Control::GroupBox1, "Backup Header/Option ROM from Flash", 8, 92, 217, 17, 4, kInvisible, 4},
    {Control::RadBackupOptionROM, Kind::kRadioButton, Control::GroupBox1, "Backup Option ROM from Expansion ROM addr", 8, 113, 249, 14, 5, kInvisible, 5},
    {Control::UpdateBtn, Kind::kButton, kInWindow, "Run", 96, 304, 75, 25, 10, kDisabled, 0},
    {Control::ExitBtn, Kind::kButton, kInWindow, "Exit", 208, 304, 75, 25, 9, 0, 0},
    {Control::BackupFileEdit, Kind::kLabelledEdit, kInWindow, "Backup FileName ", 96, 344, 265, 21, 12, kDisabled, 0},
    {Control::BackupBtn, Kind::kButton, kInWindow, "Browse", 366, 341, 72, 25, 11, kDisabled, 0},
    {Control::CGauge1, Kind::kGauge, kInWindow, "", 0, 372, 445, 20, kNoTabOrder, 0, 0},
    // Diagnostics panel.
    {Control::GridHex, Kind::kStringGrid, kInWindow, "", 240, 528, 401, 297, 0, 0, 0},
    {Control::GroupBox2, Kind::kGroupBox, kInWindow, " Memory ", 232, 432, 161, 81, 1, 0, 0},
    {Control::EditAddrMem, Kind::kLabelledEdit, Control::GroupBox2, "Address 0x", 72, 16, 73, 21, 0, 0, 0},
    {Control::BtnReadMem, Kind::kButton, Control::GroupBox2, "Read", 72, 48, 75, 25, 1, 0, 0},
    {Control::MemoPci, Kind::kMemo, kInWindow, "", 648, 528, 185, 297, 2, 0, 0},
    {Control::GroupBox4, Kind::kGroupBox, kInWindow, " PCI ", 24, 432, 201, 393, 3, 0, 0},
    {Control::BtnReadPci, Kind::kButton, Control::GroupBox4, "Read", 112, 16, 75, 25, 0, 0, 0},
    {Control::ListBoxPci, Kind::kListBox, Control::GroupBox4, "", 8, 56, 185, 329, 1, 0, 0},
    // clang-format on
};

}  // namespace ktx::win32
