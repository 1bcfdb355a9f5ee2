/*
 * A custom-drawn progress bar window. Register it once per instance; Create then passes the Gauge
 * as creation data, which Proc stores in the window's user data at WM_NCCREATE and clears at
 * WM_NCDESTROY. The setters change the colours or model_ and repaint at once. Paint draws the
 * frame, the bar and a percentage label into an off-screen bitmap before copying it to the window.
 */
#include "ui/win32/gauge.h"

#include <cwchar>

#include "ui/win32/layout.h"

namespace ktx::win32 {

bool Gauge::Register(HINSTANCE instance) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kGaugeClass;
  return RegisterClassExW(&wc) != 0;
}

HWND Gauge::Create(HWND parent, int id, DWORD style, const RECT& rect, HINSTANCE instance) {
  return CreateWindowExW(0, kGaugeClass, L"", style, rect.left, rect.top, rect.right - rect.left,
                         rect.bottom - rect.top, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, this);
}

void Gauge::SetColours(uint32_t background, uint32_t bar) {
  background_ = background;
  bar_ = bar;
  Redraw();
}

void Gauge::SetRange(int minimum, int maximum) {
  // The repaint depends on model_'s answer, so a call that changes nothing costs no repaint.
  if (model_.SetRange(minimum, maximum)) Redraw();
}

void Gauge::SetPosition(int position) {
  if (model_.SetPosition(position)) Redraw();
}

void Gauge::Redraw() {
  // Painted at once: during a flash action the window only gets to paint when the
  // action pumps its messages.
  if (hwnd_ != nullptr) RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void Gauge::Paint(HDC dc, const RECT& client) {
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  // An empty client area draws nothing and creates no GDI objects.
  if (width <= 0 || height <= 0) return;

  // Drawn off screen and copied in one go, so the bar does not flicker as it moves.
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, width, height);
  HGDIOBJ oldBitmap = SelectObject(memory, bitmap);

  RECT inner = {0, 0, width, height};
  HBRUSH frame = CreateSolidBrush(kGaugeFrameColour);
  FrameRect(memory, &inner, frame);
  DeleteObject(frame);
  // The inflated rectangle keeps the one-pixel frame out of the area that the bar and background
  // fill.
  InflateRect(&inner, -1, -1);

  RECT filled = inner;
  // FilledWidth gets the inner width, so the split point stays inside the frame, and empty takes
  // the rest.
  filled.right = inner.left + model_.FilledWidth(inner.right - inner.left);
  RECT empty = inner;
  empty.left = filled.right;
  HBRUSH barBrush = CreateSolidBrush(bar_);
  HBRUSH backBrush = CreateSolidBrush(background_);
  FillRect(memory, &filled, barBrush);
  FillRect(memory, &empty, backBrush);
  DeleteObject(barBrush);
  DeleteObject(backBrush);

  // The percentage in the window text colour over the background, and in the
  // background colour over the bar.
  wchar_t text[16];
  std::swprintf(text, sizeof text / sizeof text[0], L"%d%%", model_.Percent());
  HGDIOBJ oldFont = font_ != nullptr ? SelectObject(memory, font_) : nullptr;
  SetBkMode(memory, TRANSPARENT);
  const struct {
    const RECT* clip;
    COLORREF colour;
  } parts[] = {{&empty, GetSysColor(COLOR_WINDOWTEXT)}, {&filled, background_}};
  for (const auto& part : parts) {
    // A part of zero width has nothing to clip the label to, so it is skipped.
    if (part.clip->right <= part.clip->left) continue;
    HRGN region = CreateRectRgnIndirect(part.clip);
    SelectClipRgn(memory, region);
    // The DC keeps its own copy of the region, so the region can be deleted straight away.
    DeleteObject(region);
    SetTextColor(memory, part.colour);
    // Both passes centre the label on the whole inner area, so the two clipped halves line up into
    // one string.
    RECT box = inner;
    DrawTextW(memory, text, -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  SelectClipRgn(memory, nullptr);
  if (oldFont != nullptr) SelectObject(memory, oldFont);

  BitBlt(dc, client.left, client.top, width, height, memory, 0, 0, SRCCOPY);
  // The old bitmap goes back into the DC first, because a bitmap that is still selected cannot be
  // deleted.
  SelectObject(memory, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

LRESULT CALLBACK Gauge::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* gauge = static_cast<Gauge*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    gauge->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(gauge));
  }
  auto* gauge = reinterpret_cast<Gauge*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages that arrive before WM_NCCREATE, and any after WM_NCDESTROY, find no Gauge and get
  // default handling.
  if (gauge == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_SETFONT:
      gauge->font_ = reinterpret_cast<HFONT>(wparam);
      // The low word of lparam asks for a redraw with the new font.
      if (LOWORD(lparam)) InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(gauge->font_);
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      gauge->Paint(dc, client);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_NCDESTROY:
      // Clearing hwnd_ makes later setter calls on a destroyed window skip the repaint.
      gauge->hwnd_ = nullptr;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace ktx::win32
