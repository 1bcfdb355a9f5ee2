// The window surface on a terminal: status texts and message boxes become lines of
// output, the combo box and the output fields are kept for the command to print.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "flash/surface.h"

namespace ktx::cli {

class ConsoleSurface : public Surface {
 public:
  // Status texts go to `status`; message boxes to `boxes`; the action runner's
  // notices (ShowMessageDialog) to `notices`.
  ConsoleSurface(std::ostream& status, std::ostream& boxes, std::ostream& notices,
                 FilterTexts filters);

  void SetStatus(const std::string& text) override;
  std::string Status() override { return status_text_; }
  void SetGaugeRange(int minimum, int maximum) override;
  void SetGauge(int position) override { gauge_ = position; }
  void ShowMessage(const std::string& text) override;
  void ShowMessageDialog(const std::string& text) override;
  void ProcessMessages() override {}
  void SetField(Field field, const std::string& text) override { fields_[field] = text; }
  void SetRunEnabled(bool enabled) override { run_enabled_ = enabled; }
  void ClearControllers() override;
  void AddController(const std::string& label) override { controllers_.push_back(label); }
  void SelectController(int index) override { selected_ = index; }
  FilterTexts Filters() override { return filters_; }

  // Every message box shown, in order.
  const std::vector<std::string>& messages() const { return messages_; }
  const std::vector<std::string>& controllers() const { return controllers_; }
  int selected() const { return selected_; }
  std::string field(Field field) const;
  bool run_enabled() const { return run_enabled_; }
  int gauge_minimum() const { return gauge_min_; }
  int gauge_maximum() const { return gauge_max_; }
  int gauge() const { return gauge_; }

 private:
  std::ostream& status_;
  std::ostream& boxes_;
  std::ostream& notices_;
  FilterTexts filters_;
  std::string status_text_;
  int gauge_min_ = 0, gauge_max_ = 100, gauge_ = 0;
  std::vector<std::string> messages_;
  std::vector<std::string> controllers_;
  int selected_ = -1;
  std::map<Field, std::string> fields_;
  bool run_enabled_ = false;
};

}  // namespace ktx::cli
