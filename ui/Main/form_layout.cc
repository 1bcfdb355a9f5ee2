/*
 * Answers questions about the kLayout table: a control's initial text, its row, whether it can
 * take focus, whether it fits a client area, and the orders in which a view creates parents and
 * visits children. Every lookup is a linear scan of the table.
 */
#include "ui/Main/form_layout.h"

#include <algorithm>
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
  // %04X pads to at least four uppercase hex digits; the eight-byte buffer leaves room for the
  // terminator.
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

bool TakesFocus(const ControlLayout& layout) {
  switch (layout.kind) {
    case ControlKind::kLabel:
    case ControlKind::kGauge:
    case ControlKind::kGroupBox:
      return false;
    default:
      // Only the combination of read-only and button-face rules focus out: StatusEdit, read-only
      // alone, still takes it.
      return (layout.state & (kReadOnly | kButtonFace)) != (kReadOnly | kButtonFace);
  }
}

bool WithinClientArea(const ControlLayout& layout, int width, int height) {
  int left = layout.left, top = layout.top;
  // Adds each enclosing group box's offset. For example, EditAddrMem at 72,16 in GroupBox2 at
  // 232,432 lands at 304,448, and 448 + 21 exceeds a 392-pixel height, so it is outside.
  for (const ControlLayout* box = &layout; box->parent != kInWindow;) {
    box = LayoutOf(box->parent);
    // A parent with no row counts as outside the area.
    if (box == nullptr) return false;
    left += box->left;
    top += box->top;
  }
  return left >= 0 && top >= 0 && left + layout.width <= width && top + layout.height <= height;
}

std::vector<Control> ParentsInCreationOrder() {
  // The window comes first because the group boxes are placed on it.
  std::vector<Control> parents = {kInWindow};
  for (const ControlLayout& layout : kLayout)
    if (layout.kind == ControlKind::kGroupBox) parents.push_back(layout.control);
  return parents;
}

std::vector<const ControlLayout*> ChildrenInTabOrder(Control parent) {
  std::vector<const ControlLayout*> order;
  for (const ControlLayout& layout : kLayout)
    if (layout.parent == parent) order.push_back(&layout);
  std::stable_sort(order.begin(), order.end(), [](const ControlLayout* a, const ControlLayout* b) {
    // kNoTabOrder becomes 1 << 20, which sorts after any real tab order; stable_sort keeps the
    // table's order among those rows and among equal orders.
    const int ta = a->tabOrder == kNoTabOrder ? 1 << 20 : a->tabOrder;
    const int tb = b->tabOrder == kNoTabOrder ? 1 << 20 : b->tabOrder;
    return ta < tb;
  });
  return order;
}

}  // namespace ktx
