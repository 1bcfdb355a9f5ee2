// A window surface that shows nothing: it keeps the status text, the four boxes and
// the message boxes for its owner to read, and what the routines print.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "flash/surface.h"

namespace ktx::session {

class QuietSurface : public Surface {
 public:
  void SetStatus(const std::string& text) override { status_ = text; }
  std::string Status() override { return status_; }
  void SetGaugeRange(int minimum, int maximum) override {
    gauge_min_ = minimum;
    gauge_max_ = maximum;
  }
  void SetGauge(int position) override { gauge_ = position; }
  void ShowMessage(const std::string& text) override { messages_.push_back(text); }
  void ProcessMessages() override {}
  void SetField(Field field, const std::string& text) override { fields_[field] = text; }
  void SetRunEnabled(bool) override {}
  void ClearControllers() override {}
  void AddController(const std::string&) override {}
  void SelectController(int) override {}
  FilterTexts Filters() override { return FilterTexts(); }
  // To `printed` when set, else kept in printed_text().
  void Print(const std::string& text) override;

  std::string field(Field field) const;
  const std::vector<std::string>& messages() const { return messages_; }
  // The status text without the line break some texts end in.
  std::string StatusLine() const;
  const std::string& printed_text() const { return printed_text_; }

  // Where Print goes; null: kept.
  std::ostream* printed = nullptr;

 protected:
  // The gauge position as a percentage of its range.
  int Percent() const;

  std::string status_;
  int gauge_min_ = 0, gauge_max_ = 100, gauge_ = 0;
  std::vector<std::string> messages_;
  std::map<Field, std::string> fields_;
  std::string printed_text_;
};

// `text` without the line breaks it ends in.
std::string WithoutLineBreak(std::string text);

}  // namespace ktx::session
