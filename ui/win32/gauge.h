// CGauge1: a horizontal bar in a single border with its percentage as text, painted
// by its own window class.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ktx::win32 {

class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  static bool Register(HINSTANCE instance);
  // The window keeps a pointer to this object until it is destroyed.
  HWND Create(HWND parent, int id, DWORD style, const RECT& rect, HINSTANCE instance);

  // Colours are 0x00BBGGRR.
  void SetColours(uint32_t background, uint32_t bar);
  void SetRange(int minimum, int maximum);
  // Clamped to the range.
  void SetPosition(int position);

  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  int position() const { return position_; }
  // Whole percent of the range that the position has reached; 0 for an empty range.
  int Percent() const;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void Paint(HDC dc, const RECT& client);
  void Redraw();

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;  // the form's; not owned
  uint32_t background_ = 0xFFFFFF;
  uint32_t bar_ = 0x000000;
  int minimum_ = 0;
  int maximum_ = 100;
  int position_ = 0;
};

}  // namespace ktx::win32
