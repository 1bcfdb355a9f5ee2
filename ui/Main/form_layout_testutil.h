// Test helper: what the window tests expect of the form, written down apart from the
// form's own tables so that a change to those shows as a failure.
#pragma once

#include "ui/Main/form_layout.h"

namespace ktx {

// The controls only the advanced mode shows.
inline constexpr Control kAdvancedModeControls[] = {
    Control::Label2,
    Control::cbVID,
    Control::txtVID,
    Control::cbClassCode,
    Control::txtClassCode,
    Control::lbltxtBinHasOptionROM,
    Control::lbltxtFlashHasOptionROM,
    Control::RadCompareFlash,
    Control::RadEraseFlash,
    Control::RadBackupSpecifiedSize,
    Control::txtBackupSize,
    Control::Label1,
    Control::BackupFileEdit,
    Control::BackupBtn,
};

}  // namespace ktx
