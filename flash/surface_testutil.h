// A surface for tests: keeps the state a window would show and logs every call, so a
// test can compare the whole sequence of texts, gauge positions and boxes at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "flash/surface.h"

namespace ktx {

// Keeps what a window would show in public fields a test reads directly; most setters also append
// a tagged text to log, so one vector holds the order of status, range, message, dialog and run
// changes.
class RecordingSurface : public Surface {
 public:
  void SetStatus(const std::string& text) override {
    status = text;
    log.push_back("status:" + text);
  }
  std::string Status() override { return status; }
  void SetGaugeRange(int minimum, int maximum) override {
    gauge_min = minimum;
    gauge_max = maximum;
    log.push_back("range:" + std::to_string(minimum) + ".." + std::to_string(maximum));
  }
  void SetGauge(int position) override {
    gauge = position;
    // Positions go to gauge_log rather than log, so a test compares gauge steps apart from the
    // other calls.
    gauge_log.push_back(position);
  }
  void ShowMessage(const std::string& text) override {
    messages.push_back(text);
    log.push_back("message:" + text);
  }
  void ShowMessageDialog(const std::string& text) override {
    messages.push_back(text);
    log.push_back("dialog:" + text);
  }
  // Counts each call and then runs on_pump when one is set, so a test can run its own code at each
  // pump.
  void ProcessMessages() override {
    ++pumps;
    if (on_pump) on_pump();
  }
  // Not logged; a field keeps only its last text.
  void SetField(Field field, const std::string& text) override { fields[field] = text; }
  void SetRunEnabled(bool enabled) override {
    run_enabled = enabled;
    log.push_back(enabled ? "run:on" : "run:off");
  }
  void ClearControllers() override {
    controllers.clear();
    // Reset to -1, the value before any SelectController, so a stale index never outlives its
    // list.
    selected = -1;
  }
  void AddController(const std::string& label) override { controllers.push_back(label); }
  void SelectController(int index) override { selected = index; }
  FilterTexts Filters() override { return filters; }
  // Texts are joined with no separator between calls.
  void Print(const std::string& text) override { printed += text; }

  std::string Get(Field field) const {
    auto it = fields.find(field);
    // A field never set reads as an empty string.
    return it == fields.end() ? std::string() : it->second;
  }
  // Status texts only, in order.
  std::vector<std::string> StatusLog() const {
    std::vector<std::string> out;
    // rfind at position 0 matches only a leading tag; substr(7) drops the seven characters of
    // "status:", so "status:Ready" gives "Ready".
    for (const auto& entry : log)
      if (entry.rfind("status:", 0) == 0) out.push_back(entry.substr(7));
    return out;
  }

  std::string status;
  int gauge_min = 0, gauge_max = 100, gauge = 0;
  std::vector<int> gauge_log;
  std::vector<std::string> messages;
  std::vector<std::string> log;
  std::map<Field, std::string> fields;
  bool run_enabled = false;
  std::vector<std::string> controllers;
  int selected = -1;
  int pumps = 0;
  FilterTexts filters;
  std::function<void()> on_pump;
  std::string printed;  // what the routines printed
};

}  // namespace ktx
