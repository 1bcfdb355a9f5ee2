// The main window's form, toolkit-neutral: every control's kind, parent, place, size,
// caption, tab order, initial state and Tag, and the window's own metrics. Positions
// are in pixels, left and top within the client area or within the control's group
// box. Each toolkit builds its window from this table; the tests' fake view takes its
// initial states from it.
#pragma once

#include <string>
#include <vector>

#include "ui/Main/view.h"

namespace ktx {

// Client area of the fixed-size window.
constexpr int kClientWidth = 445;
constexpr int kClientHeight = 392;

// A labelled edit box's label ends this many pixels left of the box.
constexpr int kLabelSpacing = 3;
// Height of a one-line label in the form's font ("MS Sans Serif", 8 points).
constexpr int kLabelHeight = 13;

constexpr int kListItemHeight = 13;  // ListBoxPci

// GridHex.
constexpr int kGridDefaultColumnWidth = 22;
constexpr int kGridColumn1Width = 23;
constexpr int kGridRowHeight = 16;
constexpr int kGridLineWidth = 1;

enum class ControlKind {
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
  ControlKind kind;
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
    {Control::diskLabel, ControlKind::kLabel, kInWindow, "PCIe Device", 32, 12, 60, 13, kNoTabOrder, 0, 0},
    {Control::comboPCIeDeviceList, ControlKind::kComboBox, kInWindow, "", 96, 8, 345, 21, 4, 0, 0},
    {Control::Label2, ControlKind::kLabel, kInWindow, "Filter Device", 32, 42, 59, 13, kNoTabOrder, 0, 0},
    {Control::cbVID, ControlKind::kCheckBox, kInWindow, "VID", 96, 41, 41, 17, 18, kChecked, 0},
    {Control::txtVID, ControlKind::kEdit, kInWindow, "", 136, 39, 41, 21, 19, kMakerVendorIdText, 0},
    {Control::cbClassCode, ControlKind::kCheckBox, kInWindow, "ClassCode", 184, 41, 73, 17, 20, kChecked, 0},
    {Control::txtClassCode, ControlKind::kEdit, kInWindow, "010601", 256, 39, 65, 21, 21, 0, 0},
    {Control::btnRefresh, ControlKind::kButton, kInWindow, "Refresh", 368, 37, 70, 25, 17, 0, 0},
    {Control::FwFilenameEdit, ControlKind::kLabelledEdit, kInWindow, "Header Bin File ", 96, 70, 265, 21, 5, 0, 0},
    {Control::LoadBtn, ControlKind::kButton, kInWindow, "Load File", 368, 67, 70, 25, 6, 0, 0},
    {Control::BinHeaderVerLableEdit, ControlKind::kLabelledEdit, kInWindow, "Bin Header Ver. ", 96, 100, 89, 21, 14, kReadOnly | kButtonFace, 0},
    {Control::lbltxtBinHasOptionROM, ControlKind::kLabelledEdit, kInWindow, "Bin Contains Option ROM ", 328, 100, 33, 21, 15, kReadOnly | kButtonFace, 0},
    {Control::HeaderVerLableEdit, ControlKind::kLabelledEdit, kInWindow, "Flash Header Ver. ", 96, 132, 89, 21, 7, kReadOnly | kButtonFace, 0},
    {Control::lbltxtFlashHasOptionROM, ControlKind::kLabelledEdit, kInWindow, "Flash Contains Option ROM ", 328, 132, 33, 21, 16, kReadOnly | kButtonFace, 0},
    {Control::StatusEdit, ControlKind::kLabelledEdit, kInWindow, "Status ", 96, 164, 265, 21, 8, kReadOnly, 0},
    {Control::GroupBox1, ControlKind::kGroupBox, kInWindow, "Flash Action", 96, 192, 265, 97, 13, 0, 0},
    {Control::RadUpdateFlash, ControlKind::kRadioButton, Control::GroupBox1, "Update Bin File to Flash", 8, 16, 145, 17, 0, kChecked, 0},
    {Control::RadCompareFlash, ControlKind::kRadioButton, Control::GroupBox1, "Compare Bin File and Flash", 8, 35, 177, 17, 1, 0, 1},
    {Control::RadEraseFlash, ControlKind::kRadioButton, Control::GroupBox1, "Erase Flash", 8, 50, 97, 25, 2, 0, 2},
    {Control::RadBackupSpecifiedSize, ControlKind::kRadioButton, Control::GroupBox1, "Backup Specified Size from Flash", 8, 73, 201, 17, 3, 0, 3},
    {Control::txtBackupSize, ControlKind::kEdit, Control::GroupBox1, "", 188, 71, 47, 21, 6, kDisabled, 0},
    {Control::Label1, ControlKind::kLabel, Control::GroupBox1, "KB", 240, 74, 14, 13, kNoTabOrder, 0, 0},
    {Control::RadBackupHeader, ControlKind::kRadioButton, Control::GroupBox1, "Backup Header/Option ROM from Flash", 8, 92, 217, 17, 4, kInvisible, 4},
    {Control::RadBackupOptionROM, ControlKind::kRadioButton, Control::GroupBox1, "Backup Option ROM from Expansion ROM addr", 8, 113, 249, 14, 5, kInvisible, 5},
    {Control::UpdateBtn, ControlKind::kButton, kInWindow, "Run", 96, 304, 75, 25, 10, kDisabled, 0},
    {Control::ExitBtn, ControlKind::kButton, kInWindow, "Exit", 208, 304, 75, 25, 9, 0, 0},
    {Control::BackupFileEdit, ControlKind::kLabelledEdit, kInWindow, "Backup FileName ", 96, 344, 265, 21, 12, kDisabled, 0},
    {Control::BackupBtn, ControlKind::kButton, kInWindow, "Browse", 366, 341, 72, 25, 11, kDisabled, 0},
    {Control::CGauge1, ControlKind::kGauge, kInWindow, "", 0, 372, 445, 20, kNoTabOrder, 0, 0},
    // Diagnostics panel.
    {Control::GridHex, ControlKind::kStringGrid, kInWindow, "", 240, 528, 401, 297, 0, 0, 0},
    {Control::GroupBox2, ControlKind::kGroupBox, kInWindow, " Memory ", 232, 432, 161, 81, 1, 0, 0},
    {Control::EditAddrMem, ControlKind::kLabelledEdit, Control::GroupBox2, "Address 0x", 72, 16, 73, 21, 0, 0, 0},
    {Control::BtnReadMem, ControlKind::kButton, Control::GroupBox2, "Read", 72, 48, 75, 25, 1, 0, 0},
    {Control::MemoPci, ControlKind::kMemo, kInWindow, "", 648, 528, 185, 297, 2, 0, 0},
    {Control::GroupBox4, ControlKind::kGroupBox, kInWindow, " PCI ", 24, 432, 201, 393, 3, 0, 0},
    {Control::BtnReadPci, ControlKind::kButton, Control::GroupBox4, "Read", 112, 16, 75, 25, 0, 0, 0},
    {Control::ListBoxPci, ControlKind::kListBox, Control::GroupBox4, "", 8, 56, 185, 329, 1, 0, 0},
    // clang-format on
};

// The control's text when the window opens, as View::Text gives it: the caption of a
// label, button, check box, radio button or group box, the initial text of an edit
// box; empty for a labelled edit box (its caption is its label's), the combo box,
// list box, memo, grid and gauge.
std::string InitialText(const ControlLayout& layout);

// The table row of `control`; null for the two file dialogs, which are components.
const ControlLayout* LayoutOf(Control control);

// Whether the operator can give the control the keyboard focus: not labels, the gauge
// or group boxes, nor the read-only boxes in the button-face colour, which only show
// a value. A view also keeps it from a control it does not show (see below).
bool TakesFocus(const ControlLayout& layout);

// Whether the control lies wholly within a client area of `width` x `height` pixels
// (a group box's control at its place within its box). The diagnostics panel lies
// outside the form's: the operator never sees it, and Tab never reaches it there.
bool WithinClientArea(const ControlLayout& layout, int width, int height);

// The parents in the order a view creates them: the window (kInWindow), then each group
// box, which must exist before its controls.
std::vector<Control> ParentsInCreationOrder();

// The rows whose parent is `parent`: those that take the focus by their tab order,
// then the rest (labels, the gauge) in the table's order.
std::vector<const ControlLayout*> ChildrenInTabOrder(Control parent);

}  // namespace ktx
