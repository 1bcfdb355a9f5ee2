#include "ui/Main/form_layout.h"

#include <cstdio>

#include "hw/pci.h"

namespace ktx {

std::string InitialText(const ControlLayout& layout) {
  switch (layout.kind) {
    case ControlKind::kLabelledEdit:
    case ControlKind::kComboBox:
    case ControlKind::kListBox:
    case ControlKind::kMemo:
    case ControlKind::kStringGrid:
    case ControlKind::kGauge:
      return std::string();
    default:
      break;
  }
  if (layout.state & kMakerVendorIdText) {
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04X", static_cast<unsigned>(MakerVendorId));
    return vendor;
  }
  return layout.caption;
}

const ControlLayout* LayoutOf(Control control) {
  for (const ControlLayout& layout : kLayout)
    if (layout.control == control) return &layout;
  return nullptr;
}

}  // namespace ktx
