// The window surface: what the flash and action routines report through and read
// from. The window, the command-line tool and the tests each implement it; only the
// window knows which control stands behind each call.
#pragma once

#include <string>

namespace ktx {

// The four output boxes of the header routines.
enum class Field {
  kBinHeaderVersion,    // "Bin Header Ver."
  kBinHasOptionRom,     // "Bin Contains Option ROM"
  kFlashHeaderVersion,  // "Flash Header Ver."
  kFlashHasOptionRom,   // "Flash Contains Option ROM"
};

// State and text of the four filter controls that steer discovery.
struct FilterTexts {
  bool vendor_checked = true;
  std::string vendor_text;
  bool class_checked = true;
  std::string class_text = "010601";
};

class Surface {
 public:
  virtual ~Surface() = default;

  // Status box.
  virtual void SetStatus(const std::string& text) = 0;
  virtual std::string Status() = 0;
  void AppendStatus(const std::string& text) { SetStatus(Status() + text); }

  // Progress gauge.
  virtual void SetGaugeRange(int minimum, int maximum) = 0;
  virtual void SetGauge(int position) = 0;

  // Modal box with one OK button; returns once the operator has closed it.
  virtual void ShowMessage(const std::string& text) = 0;
  // The action runner's notices (the framework's message dialog); a front end
  // that has only one kind of box leaves this as ShowMessage.
  virtual void ShowMessageDialog(const std::string& text) { ShowMessage(text); }

  // Lets the window handle what is pending (repaint, clicks) during a long operation.
  virtual void ProcessMessages() = 0;

  virtual void SetField(Field field, const std::string& text) = 0;
  virtual void SetRunEnabled(bool enabled) = 0;

  // Controller combo box: item i is ControllerList entry i.
  virtual void ClearControllers() = 0;
  virtual void AddController(const std::string& label) = 0;
  virtual void SelectController(int index) = 0;

  virtual FilterTexts Filters() = 0;

  // What the routines write to the program's standard output rather than into a box
  // (the header reader's "No Version in Header" line). The window writes it there; the
  // command line with the rest of its status texts; nothing by default.
  virtual void Print(const std::string& text) { (void)text; }
};

}  // namespace ktx
