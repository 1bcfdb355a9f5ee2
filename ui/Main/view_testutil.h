// A View for tests: keeps the state a window would show, starts in the form's initial
// state (taken from the form's layout table, as every toolkit's window is), logs every
// call that changes something, runs the window timers on a virtual clock and answers
// the file dialogs from a queue.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "ui/Main/form_layout.h"
#include "ui/Main/main_form.h"
#include "ui/Main/view.h"

namespace ktx {

class FakeView : public View {
 public:
  struct ControlState {
    std::string text;
    std::string hint;  // the tooltip
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    std::vector<std::string> items;
    int itemIndex = -1;
  };

  explicit FakeView(VirtualClock& clock) : clock_(clock) {
    for (int i = 0; i < kControlCount; ++i) controls_[static_cast<Control>(i)];
    for (const ControlLayout& layout : kLayout) {
      ControlState& state = State(layout.control);
      state.text = InitialText(layout);
      state.checked = (layout.state & kChecked) != 0;
      state.enabled = (layout.state & kDisabled) == 0;
      state.visible = (layout.state & kInvisible) == 0;
    }
    cells_.assign(17, std::vector<std::string>(17));
  }

  // The window the events go to (timers, Close).
  void set_form(TForm1* form) { form_ = form; }

  // View.
  std::string Text(Control c) override { return State(c).text; }
  void SetText(Control c, const std::string& text) override {
    State(c).text = text;
    Log("text " + Name(c) + "=" + text);
    // As in Win32, a change made by the program is reported like the operator's.
    if (c == Control::FwFilenameEdit && form_ != nullptr) form_->FwFilenameEditChange();
  }
  void SetHint(Control c, const std::string& text) override { State(c).hint = text; }
  bool Enabled(Control c) override { return State(c).enabled; }
  void SetEnabled(Control c, bool enabled) override {
    State(c).enabled = enabled;
    if (!enabled && focus == c) focus.reset();  // as a toolkit drops it
    Log("enabled " + Name(c) + "=" + (enabled ? "1" : "0"));
  }
  void SetVisible(Control c, bool visible) override {
    State(c).visible = visible;
    if (!visible && focus == c) focus.reset();
    Log("visible " + Name(c) + "=" + (visible ? "1" : "0"));
  }
  std::optional<Control> FocusedControl() override { return focus; }
  // A control that can't take the focus leaves it where it is; the toolkit's passing
  // it on in tab order is the toolkit's to test.
  void FocusControl(Control c) override {
    if (State(c).enabled && State(c).visible) focus = c;
    Log("focus " + Name(c));
  }
  bool Checked(Control c) override { return State(c).checked; }
  // The combo box's edit field follows its selection, as the toolkits' do.
  void ClearItems(Control c) override {
    State(c).items.clear();
    State(c).itemIndex = -1;
    if (c == Control::comboPCIeDeviceList) State(c).text.clear();
    Log("clear " + Name(c));
  }
  void AddItem(Control c, const std::string& text) override { State(c).items.push_back(text); }
  int ItemCount(Control c) override { return static_cast<int>(State(c).items.size()); }
  int ItemIndex(Control c) override { return State(c).itemIndex; }
  void SetItemIndex(Control c, int index) override {
    State(c).itemIndex = index;
    if (c == Control::comboPCIeDeviceList) FollowSelection();
    Log("select " + Name(c) + "=" + std::to_string(index));
  }
  void SetCell(Control, int column, int row, const std::string& text) override {
    cells_.at(static_cast<size_t>(row)).at(static_cast<size_t>(column)) = text;
    ++cellWrites;
  }
  void SetGaugeColours(uint32_t background, uint32_t bar) override {
    char text[40];
    std::snprintf(text, sizeof text, "gauge colours %06X %06X", background, bar);
    Log(text);
  }
  void SetGaugeRange(int minimum, int maximum) override {
    gaugeMin = minimum;
    gaugeMax = maximum;
    Log("gauge range " + std::to_string(minimum) + ".." + std::to_string(maximum));
  }
  void SetGaugePosition(int position) override {
    gauge = position;
    if (logGauge) Log("gauge " + std::to_string(position));
  }
  void SetCaption(const std::string& text) override {
    caption = text;
    Log("caption " + text);
  }
  void ShowMessage(const std::string& text) override { Box("message " + text); }
  void ShowMessageDialog(const std::string& text) override { Box("dialog " + text); }
  void ShowErrorBox(const std::string& text) override { Box("error " + text); }
  void ShowSystemBox(const std::string& text, const std::string& caption_text) override {
    Box("system [" + caption_text + "] " + text);
  }
  bool RunFileDialog(Control dialog, const FileDialogRequest& request, std::string* path) override {
    dialogRequests.push_back(request);
    Log("file dialog " + Name(dialog));
    if (dialogAnswers.empty() || !dialogAnswers.front()) {
      if (!dialogAnswers.empty()) dialogAnswers.pop_front();
      return false;
    }
    *path = *dialogAnswers.front();
    dialogAnswers.pop_front();
    return true;
  }
  void StartTimer(unsigned id, unsigned period_ms) override {
    timers_[id] = Timer{NowMs() + period_ms, period_ms};
    Log("timer start " + std::to_string(id) + " " + std::to_string(period_ms));
  }
  void StopTimer(unsigned id) override {
    if (timers_.erase(id)) Log("timer stop " + std::to_string(id));
  }
  void ProcessMessages() override {
    ++pumps;
    if (onPump) onPump();
  }
  void Close() override {
    Log("close");
    if (form_ && form_->FormCloseQuery()) {
      form_->FormDestroy();
      closed = true;
    }
  }

  // Operator actions, as the toolkit reports them.
  void ClickRadio(Control radio) {
    for (Control c :
         {Control::RadUpdateFlash, Control::RadCompareFlash, Control::RadEraseFlash,
          Control::RadBackupSpecifiedSize, Control::RadBackupHeader, Control::RadBackupOptionROM})
      State(c).checked = c == radio;
    form_->FlashActionClicked(radio);
  }
  void PickController(int index) {
    State(Control::comboPCIeDeviceList).itemIndex = index;
    FollowSelection();
    form_->comboPCIeDeviceListSelect();
  }
  // Text typed into the combo box's edit field, its selection as it was.
  void TypeController(const std::string& text) { State(Control::comboPCIeDeviceList).text = text; }
  void FollowSelection() {
    ControlState& combo = State(Control::comboPCIeDeviceList);
    const bool listed =
        combo.itemIndex >= 0 && combo.itemIndex < static_cast<int>(combo.items.size());
    combo.text = listed ? combo.items[static_cast<size_t>(combo.itemIndex)] : std::string();
  }
  void Type(Control c, const std::string& text) { State(c).text = text; }
  // The operator edits the Header Bin File box: the toolkit reports the change.
  void EditFileBox(const std::string& text) {
    State(Control::FwFilenameEdit).text = text;
    form_->FwFilenameEditChange();
  }

  // Lets `ms` milliseconds of virtual time pass, firing the window timers when due.
  void Wait(uint64_t ms) {
    const uint64_t end = NowMs() + ms;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due <= end && (due == timers_.end() || it->second.due < due->second.due))
          due = it;
      if (due == timers_.end()) break;
      if (due->second.due > NowMs()) clock_.Advance((due->second.due - NowMs()) * 1000);
      const unsigned id = due->first;
      due->second.due += due->second.period;
      timerFires.push_back({id, NowMs()});
      Log("timer fire " + std::to_string(id));
      form_->WMTimer(id);
    }
    if (end > NowMs()) clock_.Advance((end - NowMs()) * 1000);
  }
  uint64_t NowMs() const { return clock_.NowUs() / 1000; }
  bool TimerRunning(unsigned id) const { return timers_.count(id) != 0; }

  ControlState& State(Control c) { return controls_[c]; }
  const std::string& Cell(int column, int row) const {
    return cells_.at(static_cast<size_t>(row)).at(static_cast<size_t>(column));
  }
  // Entries of the log that begin with `prefix`, in order.
  std::vector<std::string> LogOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : log)
      if (entry.rfind(prefix, 0) == 0) out.push_back(entry);
    return out;
  }
  // Times the controller list was filled anew.
  int Listings() const { return static_cast<int>(LogOf("clear comboPCIeDeviceList").size()); }

  std::vector<std::string> log;
  std::vector<std::string> boxes;
  std::vector<FileDialogRequest> dialogRequests;
  std::deque<std::optional<std::string>> dialogAnswers;   // nullopt: cancel
  std::vector<std::pair<unsigned, uint64_t>> timerFires;  // id, virtual ms
  std::function<void()> onPump;
  // Called with each box as it is shown, for a test that acts while a box is open.
  std::function<void(const std::string&)> onBox;
  std::string caption;
  int gaugeMin = 0, gaugeMax = 100, gauge = 0;
  bool logGauge = false;
  std::optional<Control> focus;  // the control with the keyboard focus
  int pumps = 0;
  int cellWrites = 0;
  bool closed = false;

 private:
  struct Timer {
    uint64_t due;
    unsigned period;
  };

  static std::string Name(Control c) { return ControlName(c); }
  void Log(const std::string& entry) { log.push_back(entry); }
  void Box(const std::string& entry) {
    boxes.push_back(entry);
    Log("box " + entry);
    if (onBox) onBox(entry);
  }

  VirtualClock& clock_;
  TForm1* form_ = nullptr;
  std::map<Control, ControlState> controls_;
  std::vector<std::vector<std::string>> cells_;
  std::map<unsigned, Timer> timers_;
};

}  // namespace ktx
