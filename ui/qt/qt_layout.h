// What the Qt window adds to the form's layout (ui/Main/form_layout.h): its style,
// font and the metrics of its controls. Sizes are in the window's logical pixels;
// Qt scales them as a whole on a high-DPI screen.
#pragma once

#include <QFont>

namespace ktx::qt {

// The style and font the form's places and sizes fit: Fusion draws the same on every
// desktop, and Liberation Sans Narrow (Arial Narrow's metrics) at 11 pixels, as high as
// the form's "MS Sans Serif" at 8 points, leaves every caption room in its control,
// where Liberation Sans at that height clips six of them. Vertical hinting only: the
// widths of the texts are the font's own, whatever hinting the desktop prefers.
constexpr char kStyle[] = "Fusion";
constexpr char kFontFamily[] = "Liberation Sans Narrow";
constexpr int kFontPixelSize = 11;
constexpr QFont::HintingPreference kFontHinting = QFont::PreferVerticalHinting;
// The least room a caption leaves in its control, in pixels.
constexpr int kCaptionRoom = 2;

// The window's font, as kFontFamily, kFontPixelSize and kFontHinting give it.
inline QFont WindowFont() {
  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(kFontPixelSize);
  font.setHintingPreference(kFontHinting);
  return font;
}

// A group box's frame through the middle of its caption's line, the caption 8 pixels
// in from the left.
constexpr char kGroupBoxStyle[] =
    "QGroupBox { border: 1px solid palette(mid); border-radius: 0px; margin-top: 6px; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
    " left: 8px; padding: 0px 1px; }";

// Items of the controller combo box shown when it drops down.
constexpr int kComboDropDownItems = 8;

// Gap between a list box item's text and its left edge.
constexpr int kListItemPadding = 2;

}  // namespace ktx::qt
