// GridHex: a read-only string grid with a fixed header row and column, painted by its
// own window class, with a vertical scroll bar when the rows do not fit.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace ktx::win32 {

class StringGrid {
 public:
  StringGrid(int columns, int rows);
  StringGrid(const StringGrid&) = delete;
  StringGrid& operator=(const StringGrid&) = delete;

  static bool Register(HINSTANCE instance);
  // The window keeps a pointer to this object until it is destroyed.
  HWND Create(HWND parent, int id, DWORD style, DWORD exStyle, const RECT& rect,
              HINSTANCE instance);

  // Out-of-range cells are ignored.
  void SetCell(int column, int row, const std::wstring& text);
  const std::wstring& Cell(int column, int row) const;
  int columns() const { return columns_; }
  int rows() const { return rows_; }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  int ColumnWidth(int column) const;
  // Rows of data (below the header) that fit in the client area.
  int VisibleDataRows() const;
  void UpdateScrollBar();
  void ScrollTo(int topRow);
  void Paint(HDC dc);

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;  // the form's; not owned
  int columns_;
  int rows_;
  int topRow_ = 1;                   // first data row shown under the header row
  std::vector<std::wstring> cells_;  // row-major
};

}  // namespace ktx::win32
