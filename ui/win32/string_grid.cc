/*
 * Keeps a row-major table of UTF-16 cell texts and draws it in its own window class, with row 0
 * and column 0 as fixed header cells and the data rows scrolled under the header row. The window
 * procedure finds the object through the pointer stored at WM_NCCREATE. Every scroll input (scroll
 * bar, wheel, arrow keys) goes through ScrollTo, which clamps topRow_, updates the bar and
 * repaints. Paint draws the header row, then data rows from topRow_ until the client area is full.
 * Register must succeed before Create, and the object must outlive its window.
 */
#include "ui/win32/string_grid.h"

#include <algorithm>

#include "ui/win32/layout.h"

namespace ktx::win32 {
namespace {

// Text starts this far inside its cell.
constexpr int kCellTextInset = 2;

}  // namespace

// Cell (column, row) lives at index row * columns_ + column; the vector is sized once and never
// grows.
StringGrid::StringGrid(int columns, int rows)
    : columns_(columns), rows_(rows), cells_(static_cast<size_t>(columns * rows)) {}

bool StringGrid::Register(HINSTANCE instance) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kGridClass;
  return RegisterClassExW(&wc) != 0;
}

HWND StringGrid::Create(HWND parent, int id, DWORD style, DWORD exStyle, const RECT& rect,
                        HINSTANCE instance) {
  HWND hwnd = CreateWindowExW(exStyle, kGridClass, L"", style, rect.left, rect.top,
                              rect.right - rect.left, rect.bottom - rect.top, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, this);
  // Sets the bar for the window's first size; hwnd_ is already set by WM_NCCREATE during
  // CreateWindowExW.
  if (hwnd != nullptr) UpdateScrollBar();
  return hwnd;
}

void StringGrid::SetCell(int column, int row, const std::wstring& text) {
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return;
  std::wstring& cell = cells_[static_cast<size_t>(row * columns_ + column)];
  // An unchanged text asks for no repaint.
  if (cell == text) return;
  cell = text;
  // The whole client area is invalidated without erasing, since Paint fills every pixel itself.
  if (hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, FALSE);
}

const std::wstring& StringGrid::Cell(int column, int row) const {
  // Out-of-range cells return a reference to this static empty string, so the reference never
  // dangles.
  static const std::wstring kNone;
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return kNone;
  return cells_[static_cast<size_t>(row * columns_ + column)];
}

int StringGrid::ColumnWidth(int column) const {
  return column == 1 ? kGridColumn1Width : kGridDefaultColumnWidth;
}

int StringGrid::VisibleDataRows() const {
  RECT client;
  GetClientRect(hwnd_, &client);
  const int pitch = kGridRowHeight + kGridLineWidth;
  // One pitch is taken for the header row first: with a pitch of 20 and a client height of 105,
  // (105 - 20) / 20 gives 4 data rows; a client lower than one pitch gives 0.
  return std::max(0, static_cast<int>(client.bottom - pitch) / pitch);
}

void StringGrid::UpdateScrollBar() {
  const int dataRows = rows_ - 1;
  SCROLLINFO info = {};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  // Scroll positions are data row numbers, 1 to rows_ - 1; row 0 is the header and never scrolls.
  info.nMin = 1;
  info.nMax = dataRows;
  // A page that holds every row hides the bar.
  info.nPage = static_cast<UINT>(std::min(VisibleDataRows(), dataRows));
  // Keeps the last page filled: with 10 data rows and a page of 4, topRow_ can be at most 10 - 4 +
  // 1 = 7, showing rows 7 to 10.
  topRow_ = std::max(1, std::min(topRow_, dataRows - static_cast<int>(info.nPage) + 1));
  info.nPos = topRow_;
  SetScrollInfo(hwnd_, SB_VERT, &info, TRUE);
}

void StringGrid::ScrollTo(int topRow) {
  // rows_ - visible is the same limit UpdateScrollBar uses: 11 rows (10 data) with 4 visible gives
  // a last top row of 7.
  const int last = std::max(1, rows_ - VisibleDataRows());
  topRow = std::max(1, std::min(topRow, last));
  if (topRow == topRow_) return;
  topRow_ = topRow;
  UpdateScrollBar();
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void StringGrid::Paint(HDC dc) {
  RECT client;
  GetClientRect(hwnd_, &client);
  // The background is filled here because WM_ERASEBKGND is skipped; the font is selected only once
  // the form has sent one and is put back at the end.
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ oldFont = font_ != nullptr ? SelectObject(dc, font_) : nullptr;
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));

  // Header row first, then the data rows from topRow_.
  std::vector<int> shown = {0};
  // Every row from topRow_ is listed; the loop below stops once y passes the client bottom.
  for (int row = topRow_; row < rows_; ++row) shown.push_back(row);
  int y = 0;
  for (int row : shown) {
    if (y >= client.bottom) break;
    int x = 0;
    for (int column = 0; column < columns_ && x < client.right; ++column) {
      RECT cell = {x, y, x + ColumnWidth(column), y + kGridRowHeight};
      // Row 0 and column 0 are the fixed cells, drawn in button face with a raised edge; all
      // others use the window colour.
      const bool fixed = row == 0 || column == 0;
      if (fixed) {
        FillRect(dc, &cell, GetSysColorBrush(COLOR_BTNFACE));
        RECT edge = cell;
        DrawEdge(dc, &edge, BDR_RAISEDINNER, BF_RECT);
      } else {
        FillRect(dc, &cell, GetSysColorBrush(COLOR_WINDOW));
      }
      const std::wstring& text = cells_[static_cast<size_t>(row * columns_ + column)];
      // Without DT_NOCLIP the text is clipped to the box, so a long text is cut at the cell's
      // right edge.
      RECT box = {cell.left + kCellTextInset, cell.top + kCellTextInset, cell.right, cell.bottom};
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box,
                DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
      // The grid lines right of and below the cell.
      RECT vertical = {cell.right, cell.top, cell.right + kGridLineWidth,
                       cell.bottom + kGridLineWidth};
      // The horizontal line runs one line width further right so the corner where the two lines
      // meet is filled.
      RECT horizontal = {cell.left, cell.bottom, cell.right + kGridLineWidth,
                         cell.bottom + kGridLineWidth};
      FillRect(dc, &vertical, GetSysColorBrush(COLOR_BTNSHADOW));
      FillRect(dc, &horizontal, GetSysColorBrush(COLOR_BTNSHADOW));
      x = cell.right + kGridLineWidth;
    }
    y += kGridRowHeight + kGridLineWidth;
  }
  if (oldFont != nullptr) SelectObject(dc, oldFont);
}

LRESULT CALLBACK StringGrid::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    // WM_NCCREATE is the first message that carries lpCreateParams; messages before it find no
    // pointer and go to DefWindowProcW.
    auto* grid = static_cast<StringGrid*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    grid->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(grid));
  }
  auto* grid = reinterpret_cast<StringGrid*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (grid == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_SETFONT:
      grid->font_ = reinterpret_cast<HFONT>(wparam);
      // LOWORD(lparam) is WM_SETFONT's redraw flag.
      if (LOWORD(lparam)) InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(grid->font_);
    case WM_SIZE:
      grid->UpdateScrollBar();
      return 0;
    case WM_VSCROLL: {
      // The page is at least one row, so page up and down always move when there is room.
      const int page = std::max(1, grid->VisibleDataRows());
      switch (LOWORD(wparam)) {
        case SB_LINEUP:
          grid->ScrollTo(grid->topRow_ - 1);
          break;
        case SB_LINEDOWN:
          grid->ScrollTo(grid->topRow_ + 1);
          break;
        case SB_PAGEUP:
          grid->ScrollTo(grid->topRow_ - page);
          break;
        case SB_PAGEDOWN:
          grid->ScrollTo(grid->topRow_ + page);
          break;
        case SB_TOP:
          grid->ScrollTo(1);
          break;
        case SB_BOTTOM:
          // rows_ is past the last possible top row; ScrollTo clamps it to the last page.
          grid->ScrollTo(grid->rows_);
          break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: {
          SCROLLINFO info = {};
          info.cbSize = sizeof info;
          info.fMask = SIF_TRACKPOS;
          // nTrackPos holds the full 32-bit position, where the scroll message's own position is
          // only 16 bits.
          GetScrollInfo(hwnd, SB_VERT, &info);
          grid->ScrollTo(info.nTrackPos);
          break;
        }
      }
      return 0;
    }
    case WM_MOUSEWHEEL:
      // One notch (WHEEL_DELTA) scrolls 3 rows, forward moving up: a delta of 120 moves 3 rows up,
      // -240 moves 6 rows down, and a partial notch below WHEEL_DELTA divides to 0 and does not
      // scroll.
      grid->ScrollTo(grid->topRow_ - GET_WHEEL_DELTA_WPARAM(wparam) / WHEEL_DELTA * 3);
      return 0;
    case WM_LBUTTONDOWN:
      // Taking focus on a click lets the arrow keys reach WM_KEYDOWN.
      SetFocus(hwnd);
      return 0;
    case WM_GETDLGCODE:
      // Asking for the arrows keeps IsDialogMessageW from using them to move between controls.
      return DLGC_WANTARROWS;
    case WM_KEYDOWN:
      if (wparam == VK_UP) grid->ScrollTo(grid->topRow_ - 1);
      if (wparam == VK_DOWN) grid->ScrollTo(grid->topRow_ + 1);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      grid->Paint(dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_NCDESTROY:
      // WM_NCDESTROY is the window's last message; clearing both links means nothing later reaches
      // the object through this window.
      grid->hwnd_ = nullptr;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace ktx::win32
