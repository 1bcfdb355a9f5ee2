/*
 * Names each Control by indexing a table kept in the enum's order.
 */
#include "ui/Main/view.h"

#include <iterator>

namespace ktx {

const char* ControlName(Control control) {
  // The entries must follow the enum's order, because the index is the enum value.
  static const char* const kNames[] = {
      "diskLabel",
      "comboPCIeDeviceList",
      "Label2",
      "cbVID",
      "txtVID",
      "cbClassCode",
      "txtClassCode",
      "btnRefresh",
      "FwFilenameEdit",
      "LoadBtn",
      "BinHeaderVerLableEdit",
      "lbltxtBinHasOptionROM",
      "HeaderVerLableEdit",
      "lbltxtFlashHasOptionROM",
      "StatusEdit",
      "GroupBox1",
      "RadUpdateFlash",
      "RadCompareFlash",
      "RadEraseFlash",
      "RadBackupSpecifiedSize",
      "RadBackupHeader",
      "RadBackupOptionROM",
      "txtBackupSize",
      "Label1",
      "UpdateBtn",
      "ExitBtn",
      "BackupFileEdit",
      "BackupBtn",
      "CGauge1",
      "GridHex",
      "GroupBox2",
      "EditAddrMem",
      "BtnReadMem",
      "MemoPci",
      "GroupBox4",
      "BtnReadPci",
      "ListBoxPci",
      "HeaderBinDialog",
      "BrowseBackupDialog",
  };
  // A control added without a name stops the build.
  static_assert(std::size(kNames) == kControlCount, "one name per control");
  const int index = static_cast<int>(control);
  // A value outside the enum, such as static_cast<Control>(99), gives "?" rather than reading past
  // the table.
  return index >= 0 && index < kControlCount ? kNames[index] : "?";
}

}  // namespace ktx
