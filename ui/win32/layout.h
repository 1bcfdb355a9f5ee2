// What the Win32 window adds to the form's layout (ui/Main/form_layout.h): its font,
// window classes, control identifiers and the metrics of the native controls.
#pragma once

#include <cstdint>

#include "ui/Main/form_layout.h"

namespace ktx::win32 {

// "MS Sans Serif" at 8 points on every control.
constexpr wchar_t kFontFace[] = L"MS Sans Serif";
constexpr int kFontHeight = -11;

// Visible items of the controller combo box when it drops down.
constexpr int kComboDropDownItems = 8;

// Colours, 0x00BBGGRR.
constexpr uint32_t kGaugeFrameColour = 0x000000;

// Control identifiers: kFirstControlId + the control's index in ktx::Control. They stay
// clear of IDOK and IDCANCEL, which the dialog manager sends for Enter and Escape.
constexpr int kFirstControlId = 1000;

// Window classes of the window and its two painted controls.
constexpr wchar_t kFormClass[] = L"KtxTForm1";
constexpr wchar_t kGaugeClass[] = L"KtxCGauge";
constexpr wchar_t kGridClass[] = L"KtxStringGrid";

}  // namespace ktx::win32
