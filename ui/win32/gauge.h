// CGauge1: a horizontal bar in a single border with its percentage as text, painted
// by its own window class.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ui/Main/gauge_model.h"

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
  // The model's rules (GaugeModel); a change is drawn at once.
  void SetRange(int minimum, int maximum);
  void SetPosition(int position);

  const GaugeModel& model() const { return model_; }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void Paint(HDC dc, const RECT& client);
  void Redraw();

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;  // the form's; not owned
  uint32_t background_ = 0xFFFFFF;
  uint32_t bar_ = 0x000000;
  GaugeModel model_;
};

}  // namespace ktx::win32
